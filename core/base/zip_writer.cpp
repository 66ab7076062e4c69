// The streaming ZIP package writer (libdeflate for the deflate streams).
#include <libdeflate.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/fsutil.h"
#include "core/base/zip_writer.h"

namespace tessaloom::core {

namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t ZIP64_END = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR = 0x07064b50;
constexpr std::uint32_t END = 0x06054b50;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;
constexpr std::uint16_t METHOD_STORE = 0;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t FLAG_UTF8 = 0x0800;
constexpr std::uint16_t VERSION_DEFLATE = 20;
constexpr std::uint16_t VERSION_ZIP64 = 45;
// The upper byte of "version made by" is the host system, where 3 is Unix; it is or-ed with the
// version.
constexpr std::uint16_t MADE_BY_UNIX = 3 << 8;
// Regular-file mode 0644 in the upper half of the external attributes, where ZipReader::is_link
// looks for a file's mode.
constexpr std::uint32_t UNIX_FILE_0644 = 0100644u << 16;
// A classic field holding all ones tells a reader that the real value is in the ZIP64 records.
constexpr std::uint32_t MAX32 = 0xffffffffu;
constexpr std::uint16_t MAX16 = 0xffffu;

// Little-endian record builder.
struct Bytes {
  // Each value is appended least significant byte first: u16(0x1234) appends 0x34, then 0x12.
  std::string out;
  void u16(std::uint64_t v) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void u32(std::uint64_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void text(std::string_view s) { out.append(s); }
};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread and level: allocating one costs more than
// deflating a small entry.
libdeflate_compressor* compressor(int level) {
  // Each thread has its own map, so no lock is needed; the compressors are freed when the thread
  // ends.
  thread_local std::unordered_map<int, std::unique_ptr<libdeflate_compressor, CompressorFree>> by_level;
  auto& c = by_level[level];
  if (!c) {
    c.reset(libdeflate_alloc_compressor(level));
    // A failed allocation leaves the slot empty, so a later call tries again.
    if (!c) throw Error("Cannot start deflate at level " + std::to_string(level));
  }
  return c.get();
}

}  // namespace

DeflatedEntry deflate_entry(std::string_view data, int level) {
  // Without a caller's scratch, each call allocates a fresh buffer up to the bound.
  std::string scratch;
  return deflate_entry(data, scratch, level);
}

DeflatedEntry deflate_entry(std::string_view data, std::string& scratch, int level) {
  libdeflate_compressor* c = compressor(level);
  DeflatedEntry entry;
  entry.size = data.size();
  entry.crc32 = libdeflate_crc32(0, data.data(), data.size());
  // The bound is libdeflate's worst-case output for this many bytes, so compression never runs out
  // of room. The scratch only grows and keeps its size for the next entry.
  const std::size_t bound = libdeflate_deflate_compress_bound(c, data.size());
  if (scratch.size() < bound) scratch.resize(bound);
  const std::size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), scratch.data(), bound);
  if (n == 0) throw Error("Cannot deflate " + std::to_string(data.size()) + " bytes");
  // Only the n bytes produced are copied, so the entry does not carry the bound's slack.
  entry.data.assign(scratch.data(), n);
  return entry;
}

DeflatedEntry stored_entry(std::string_view data) {
  DeflatedEntry entry;
  entry.size = data.size();
  entry.crc32 = libdeflate_crc32(0, data.data(), data.size());
  entry.data.assign(data);
  entry.stored = true;
  return entry;
}

ZipWriter::ZipWriter(const std::filesystem::path& path, bool force_zip64)
    : path_(path), force_zip64_(force_zip64) {
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) throw Error("Cannot create '" + path_to_utf8(path) + "': " + std::strerror(errno));
  // Large writes go straight to the file; the buffer only gathers headers.
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and DOS dates count from 1980, hence the 80. DOS time holds
  // two-second steps: 14:35:27 packs as (14 << 11) | (35 << 5) | 13 = 29805.
  if (local.tm_year >= 80) {
    dos_time_ = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    dos_date_ =
        static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  } else {
    dos_date_ = (1 << 5) | 1;  // 1980-01-01, the earliest date a ZIP header holds
  }
}

ZipWriter::~ZipWriter() {
  // A writer destroyed before finish() closes the file without writing a central directory, and
  // reports no errors.
  if (file_) std::fclose(file_);
}

void ZipWriter::write(const void* data, std::size_t size) {
  if (size != 0 && std::fwrite(data, 1, size, file_) != size) {
    throw Error("Cannot write '" + path_to_utf8(path_) + "': " + std::strerror(errno));
  }
  // offset_ grows only after a full write, so it is always where the next record starts; add()
  // stores it as the entry's offset.
  offset_ += size;
}

void ZipWriter::add(const std::string& name, const DeflatedEntry& entry) {
  // finish() leaves file_ null, so adding after it throws.
  if (!file_) throw Error("Cannot add '" + name + "': the package is already finished");
  // The name's length must fit the 16-bit length field.
  if (name.size() > MAX16)
    throw Error("Cannot add an entry whose name is " + std::to_string(name.size()) + " bytes");
  const std::uint16_t method = entry.stored ? METHOD_STORE : METHOD_DEFLATE;
  const Record r{name, entry.crc32, entry.data.size(), entry.size, offset_, method};
  // Sizes are known before the header is written (each entry is deflated in
  // one piece), so they go in the local header and no data descriptor is
  // needed; readers that walk the local headers find everything there.
  const bool zip64 = force_zip64_ || r.size >= MAX32 || r.compressed >= MAX32;
  Bytes h;
  h.u32(LOCAL_HEADER);
  h.u16(zip64 ? VERSION_ZIP64 : VERSION_DEFLATE);
  h.u16(FLAG_UTF8);
  h.u16(r.method);
  h.u16(dos_time_);
  h.u16(dos_date_);
  h.u32(r.crc32);
  h.u32(zip64 ? MAX32 : r.compressed);
  h.u32(zip64 ? MAX32 : r.size);
  h.u16(name.size());
  // 20 bytes of extra field: 4 for its id and length, 16 for the two 64-bit sizes.
  h.u16(zip64 ? 20 : 0);
  h.text(name);
  if (zip64) {
    // A local header's ZIP64 field holds both sizes, uncompressed first.
    h.u16(ZIP64_EXTRA);
    h.u16(16);
    h.u64(r.size);
    h.u64(r.compressed);
  }
  write(h.out.data(), h.out.size());
  write(entry.data.data(), entry.data.size());
  // The records are kept for the central directory that finish() writes.
  records_.push_back(r);
}

void ZipWriter::finish(const std::vector<std::string>& order) {
  if (!file_) throw Error("Cannot finish '" + path_to_utf8(path_) + "' twice");
  // The order is checked before any directory byte is written, so a bad order throws with the file
  // still open and its entries intact.
  const std::vector<const Record*> listed = listed_records(order);
  const std::uint64_t directory_offset = offset_;
  for (const Record* r : listed) write_central_header(*r);
  // The directory's size is whatever the central headers just added to offset_.
  write_end_records(listed.size(), directory_offset, offset_ - directory_offset);
  // After close_file, file_ is null even when it threw, so a second finish() reports "twice".
  close_file();
}

std::vector<const ZipWriter::Record*> ZipWriter::listed_records(const std::vector<std::string>& order) const {
  std::vector<const Record*> listed;
  if (order.empty()) {
    for (const Record& r : records_) listed.push_back(&r);
  } else {
    // The views point into records_, which no longer changes here. When a name was added twice,
    // emplace keeps the first record; the later one is neither listed nor reported as missing.
    std::unordered_map<std::string_view, const Record*> by_name;
    for (const Record& r : records_) by_name.emplace(r.name, &r);
    for (const std::string& name : order) {
      auto it = by_name.find(name);
      if (it == by_name.end()) throw Error("Cannot list '" + name + "': no such entry was written");
      listed.push_back(it->second);
      // Erasing a found name makes a name given twice in `order` fail the second time. Any names
      // left afterwards were written but not listed.
      by_name.erase(it);
    }
    if (!by_name.empty())
      throw Error("Cannot list the entries: '" + std::string(by_name.begin()->first) + "' is missing");
  }

  return listed;
}

void ZipWriter::write_central_header(const Record& record) {
  const Record* r = &record;
  // A central header's ZIP64 field holds only the values whose classic
  // field reads 0xffffffff, in this order.
  const bool big_size = force_zip64_ || r->size >= MAX32;
  const bool big_compressed = force_zip64_ || r->compressed >= MAX32;
  const bool big_offset = force_zip64_ || r->offset >= MAX32;
  // Each value that needs ZIP64 adds 8 bytes. If only the offset is big, extra is 8 and the field,
  // with its 4-byte id and length, takes 12.
  const std::uint16_t extra = (big_size ? 8 : 0) + (big_compressed ? 8 : 0) + (big_offset ? 8 : 0);
  const std::uint16_t version = extra ? VERSION_ZIP64 : VERSION_DEFLATE;
  Bytes h;
  h.u32(CENTRAL_HEADER);
  h.u16(MADE_BY_UNIX | version);
  h.u16(version);
  h.u16(FLAG_UTF8);
  h.u16(r->method);
  h.u16(dos_time_);
  h.u16(dos_date_);
  h.u32(r->crc32);
  h.u32(big_compressed ? MAX32 : r->compressed);
  h.u32(big_size ? MAX32 : r->size);
  h.u16(r->name.size());
  h.u16(extra ? extra + 4 : 0);
  h.u16(0);  // comment
  h.u16(0);  // disk
  h.u16(0);  // internal attributes
  h.u32(UNIX_FILE_0644);
  h.u32(big_offset ? MAX32 : r->offset);
  h.text(r->name);
  if (extra) {
    h.u16(ZIP64_EXTRA);
    h.u16(extra);
    if (big_size) h.u64(r->size);
    if (big_compressed) h.u64(r->compressed);
    if (big_offset) h.u64(r->offset);
  }
  write(h.out.data(), h.out.size());
}

void ZipWriter::write_end_records(std::uint64_t count, std::uint64_t directory_offset,
                                  std::uint64_t directory_size) {
  // The entry count uses >= MAX16 because 0xffff is itself the marker in the 16-bit count fields.
  const bool zip64 = force_zip64_ || count >= MAX16 || directory_size >= MAX32 || directory_offset >= MAX32;
  Bytes e;
  if (zip64) {
    // The ZIP64 end record starts right after the directory; the locator written below points at
    // that offset.
    const std::uint64_t zip64_end = offset_;
    e.u32(ZIP64_END);
    // 44 counts the fields after this one: 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8.
    e.u64(44);  // size of the rest of this record
    e.u16(MADE_BY_UNIX | VERSION_ZIP64);
    e.u16(VERSION_ZIP64);
    e.u32(0);  // this disk
    e.u32(0);  // disk of the directory
    e.u64(count);
    e.u64(count);
    e.u64(directory_size);
    e.u64(directory_offset);
    e.u32(ZIP64_LOCATOR);
    e.u32(0);
    e.u64(zip64_end);
    e.u32(1);  // disks
  }
  e.u32(END);
  e.u16(0);
  e.u16(0);
  // With ZIP64, the classic counts, size and offset hold their all-ones markers; readers take the
  // real values from the ZIP64 end record.
  e.u16(zip64 ? MAX16 : count);
  e.u16(zip64 ? MAX16 : count);
  e.u32(zip64 ? MAX32 : directory_size);
  e.u32(zip64 ? MAX32 : directory_offset);
  e.u16(0);  // comment
  write(e.out.data(), e.out.size());
}

void ZipWriter::close_file() {
  std::FILE* f = file_;
  // file_ is cleared first so the destructor cannot close the same stream again if this throws.
  file_ = nullptr;
  const bool flushed = std::fflush(f) == 0;
  // errno is saved because fclose may overwrite it; the flush's cause is reported when the flush
  // failed.
  const int flush_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!flushed || !closed) {
    throw Error("Cannot write '" + path_to_utf8(path_) +
                "': " + std::strerror(flushed ? errno : flush_errno));
  }
}

}  // namespace tessaloom::core
