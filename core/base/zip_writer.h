// A ZIP package writer that streams: each entry is written as soon as it is
// added, so only the entry in hand is held in memory, and entries can be
// deflated on other threads beforehand (deflate_entry) and added in order.
// Writes ZIP64 records wherever a size, an offset or the entry count passes
// what the classic fields hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessaloom::core {

// The deflate level of every package we write, libdeflate's (at level 1 it
// runs twice as fast as zlib's level 1 for a package a sixth smaller:
// bench_patch_3mf, BM_Deflate). Level 6 gives the smallest package of levels
// 1 to 6 whose whole run stays within a tenth of the time the run took before
// each STL was read only once: on the 360-part corpus run a project a fifth
// smaller than at level 1 (6.5 against 8.1 MB; PrusaSlicer's is 7.0 MB). The
// measurements are in the README ("Speed and package size").
inline constexpr int ZIP_DEFLATE_LEVEL = 6;

// One entry's data, deflated, with what its headers need.
struct DeflatedEntry {
  std::string data;         // raw deflate stream (the bytes themselves when stored)
  std::uint32_t crc32 = 0;  // of the uncompressed bytes
  std::uint64_t size = 0;   // uncompressed size
  bool stored = false;      // written as it is (method 0), not deflated
};

// Deflates `data` at `level` (libdeflate levels 1..12). Safe to call on many
// threads at once. Throws Error when memory runs out.
DeflatedEntry deflate_entry(std::string_view data, int level = ZIP_DEFLATE_LEVEL);

// deflate_entry with the compressor's output first in `scratch`, which keeps
// its capacity from call to call on one thread; the entry gets only the bytes
// the stream needs.
DeflatedEntry deflate_entry(std::string_view data, std::string& scratch, int level = ZIP_DEFLATE_LEVEL);

// `data` as an entry written as it is, for data that is compressed already
// (PNG pictures): deflating it again costs time and gains nothing.
DeflatedEntry stored_entry(std::string_view data);

class ZipWriter {
 public:
  // Creates (or truncates) the file at `path`; throws Error with the cause.
  // `force_zip64` writes every ZIP64 record even where the classic fields
  // would do (for tests of the ZIP64 records on small packages).
  explicit ZipWriter(const std::filesystem::path& path, bool force_zip64 = false);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Writes one entry (UTF-8 name). Throws Error when the file cannot be written.
  void add(const std::string& name, const DeflatedEntry& entry);
  void add(const std::string& name, std::string_view data) { add(name, deflate_entry(data)); }

  // Writes the central directory and closes the file. `order` lists every
  // added name once, in the order the directory gives them (readers list the
  // entries in this order); empty means the order they were added in.
  void finish(const std::vector<std::string>& order = {});

 private:
  struct Record {
    std::string name;
    std::uint32_t crc32;
    std::uint64_t compressed;
    std::uint64_t size;
    std::uint64_t offset;
    std::uint16_t method;
  };
  void write(const void* data, std::size_t size);
  // The records in the directory's order: `order`'s, or else as written.
  std::vector<const Record*> listed_records(const std::vector<std::string>& order) const;
  void write_central_header(const Record& record);
  // The end of the directory, with the ZIP64 records where a count, size or
  // offset needs them.
  void write_end_records(std::uint64_t count, std::uint64_t directory_offset, std::uint64_t directory_size);
  // Flushes and closes the file; Error with the system's cause.
  void close_file();

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  bool force_zip64_;
  std::uint64_t offset_ = 0;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
  std::vector<Record> records_;
};

}  // namespace tessaloom::core
