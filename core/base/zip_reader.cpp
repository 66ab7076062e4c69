/*
 * Reads entries of a ZIP archive through libzip while keeping a byte budget. The constructor takes
 * the archive's real size on disk and sets the budget to that size times MAX_EXPANSION, plus one
 * CHUNK. stream() checks an entry's claimed size against an optional per-entry limit and against
 * the budget before opening it. It then reads in CHUNK pieces and subtracts what it hands over, so
 * one budget is shared by every entry read through the same reader. read() gathers stream()'s
 * pieces into one string. The other queries ask libzip about an entry without reading its data.
 */
#include "core/base/zip_reader.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <vector>

#include "core/base/error.h"
#include "core/base/fsutil.h"

namespace tessaloom::core {

namespace fs = std::filesystem;

namespace {

// The code's text comes from a temporary zip_error_t, which is released before returning.
std::string zip_error_text(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

}  // namespace

struct ZipReader::Handle {
  zip_t* zip = nullptr;
  ~Handle() {
    // zip_discard closes the archive without writing anything back.
    if (zip) zip_discard(zip);
  }
};

ZipReader::ZipReader(const fs::path& path, std::string kind) : zip_(std::make_unique<Handle>()) {
  const std::string shown = path_to_utf8(path);
  std::error_code ec;
  // The size is taken before opening, so a missing or unreadable file reports the file system's
  // message.
  const std::uint64_t size = fs::file_size(path, ec);
  auto fail = [&](const std::string& cause) {
    return ZipError("Cannot open '" + shown + "' as a " + kind + ": " + cause, cause);
  };
  if (ec) throw fail(ec.message());
  int code = 0;
  zip_->zip = zip_open(shown.c_str(), ZIP_RDONLY, &code);
  if (!zip_->zip) throw fail(zip_error_text(code));
  // A 1,000-byte archive, for example, gets 1,000 × 1032 + 65,536 = 1,097,536 bytes to read in
  // all.
  budget_left_ = size * MAX_EXPANSION + CHUNK;
}

ZipReader::~ZipReader() = default;

std::uint64_t ZipReader::size() const {
  const zip_int64_t n = zip_get_num_entries(zip_->zip, 0);
  // A negative count means libzip failed, and it is given as no entries.
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::string> ZipReader::name(std::uint64_t index) const {
  const char* n = zip_get_name(zip_->zip, index, 0);
  if (!n) return std::nullopt;
  return std::string(n);
}

std::optional<std::uint64_t> ZipReader::locate(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(zip_->zip, name.c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

bool ZipReader::encrypted(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // A failed stat, or one that gives no encryption method, counts as not encrypted.
  return zip_stat_index(zip_->zip, index, 0, &st) == 0 && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
         st.encryption_method != ZIP_EM_NONE;
}

bool ZipReader::is_link(std::uint64_t index) const {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  // Attributes that cannot be read count as not a link.
  if (zip_file_get_external_attributes(zip_->zip, index, 0, &system, &attributes) != 0) return false;
  // Unix keeps the file's mode in the upper half.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

std::uint64_t ZipReader::claimed_size(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_->zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
  return st.size;
}

void ZipReader::stream(std::uint64_t index, const std::function<void(std::string_view)>& piece,
                       std::optional<std::uint64_t> limit,
                       const std::function<std::string(std::uint64_t bytes)>& limit_message) {
  zip_t* z = zip_->zip;
  // The entry's name for messages, or "#index" when it has none.
  const std::string entry = name(index).value_or("#" + std::to_string(index));
  auto fail = [&](const std::string& cause) {
    return ZipError("Cannot read entry '" + entry + "': " + cause, cause);
  };
  auto over_limit = [&](std::uint64_t bytes) {
    // With a caller's message the failure is a plain Error; without one it is a ZipError that
    // names the limit.
    return limit_message ? Error(limit_message(bytes))
                         : fail("it holds more than " + std::to_string(*limit) + " bytes");
  };
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) throw fail(zip_strerror(z));
  // Both checks use the header's claim before any byte is inflated: the caller's limit first, then
  // the archive's budget.
  if (limit && st.size > *limit) throw over_limit(st.size);
  if (st.size > budget_left_)
    throw fail("it claims " + std::to_string(st.size) + " bytes, more than the package can hold");
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) throw fail(zip_strerror(z));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(f, zip_fclose);
  std::vector<char> buffer;
  try {
    // A buffer that cannot be allocated becomes a ZipError instead of an escaping bad_alloc.
    buffer.resize(CHUNK);
  } catch (const std::bad_alloc&) {
    throw fail("not enough memory");
  }
  std::uint64_t done = 0;
  for (;;) {
    // One byte past the claimed size is asked for, so an entry longer than
    // its header says is caught without reading on.
    const std::uint64_t left = st.size - done;
    // For a claimed 100,000 bytes, the reads ask for 65,536, then 34,464, then 1. That last read
    // must give 0 bytes; if it gives one, done passes st.size and the entry is refused.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, left == 0 ? 1 : left));
    const zip_int64_t got = zip_fread(f, buffer.data(), want);
    if (got < 0) throw fail(zip_file_strerror(f));
    if (got == 0) break;
    done += static_cast<std::uint64_t>(got);
    if (done > st.size)
      throw fail("it holds more than the " + std::to_string(st.size) + " bytes its header gives");
    // The limit is checked again against the bytes actually read, which can only differ from the
    // claim when the header is wrong.
    if (limit && done > *limit) throw over_limit(done);
    // This cannot go below zero: the budget was at least st.size on entry, and done never passes
    // st.size here.
    budget_left_ -= static_cast<std::uint64_t>(got);
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // A short entry fails only after its pieces were already handed to `piece`, so the caller may
  // hold part of it.
  if (done != st.size)
    throw fail("it ends after " + std::to_string(done) + " of the " + std::to_string(st.size) +
               " bytes its header gives");
}

std::string ZipReader::read(std::uint64_t index) {
  std::string data;
  try {
    // Grown as it is read, never to a size that only the header claims.
    stream(index, [&](std::string_view piece) { data.append(piece); });
  } catch (const std::bad_alloc&) {
    throw ZipError("Cannot read entry '" + name(index).value_or("") + "': not enough memory",
                   "not enough memory");
  }
  return data;
}

}  // namespace tessaloom::core
