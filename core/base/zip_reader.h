// Reading ZIP archives (3MF templates and projects, Studio .io models) within
// a budget: the sizes in an archive's headers are claims, and a small archive
// can inflate to gigabytes, so nothing is allocated or read beyond what the
// archive can really hold, nor beyond a limit the caller sets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/error.h"

namespace tessaloom::core {

// A failure of ZipReader: the whole message, and the cause alone for callers
// that tell it in their own words.
class ZipError : public Error {
 public:
  ZipError(const std::string& message, std::string cause) : Error(message), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

class ZipReader {
 public:
  // Deflate packs at most about 1032 bytes into one, so an archive cannot
  // expand beyond its own size times this.
  static constexpr std::uint64_t MAX_EXPANSION = 1032;
  // Bytes handed over at a time by stream().
  static constexpr std::size_t CHUNK = 64 * 1024;

  // Opens `path`. Throws ZipError "Cannot open '{path}' as a {kind}: {cause}".
  explicit ZipReader(const std::filesystem::path& path, std::string kind = "ZIP package");
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Number of entries.
  std::uint64_t size() const;
  // The entry's name, its bytes as stored (nothing when the archive has none for it).
  std::optional<std::string> name(std::uint64_t index) const;
  // The index of the entry named `name`, or nothing.
  std::optional<std::uint64_t> locate(const std::string& name) const;
  // True when the entry is encrypted.
  bool encrypted(std::uint64_t index) const;
  // True when the entry is a symbolic link (Unix attributes).
  bool is_link(std::uint64_t index) const;
  // The size the entry's header claims (0 when it gives none).
  std::uint64_t claimed_size(std::uint64_t index) const;

  // Hands the entry's bytes to `piece` as they are inflated, at most CHUNK at
  // a time. Throws ZipError ("Cannot read entry '{name}': {cause}") when the entry
  // claims or holds more than the budget left, differs from the size its
  // header gives, or cannot be read. `limit`, when given, is a further bound
  // for this entry: beyond it Error `limit_message(bytes claimed or read)`
  // is thrown.
  void stream(std::uint64_t index, const std::function<void(std::string_view)>& piece,
              std::optional<std::uint64_t> limit = std::nullopt,
              const std::function<std::string(std::uint64_t bytes)>& limit_message = {});
  // The whole entry, read through stream().
  std::string read(std::uint64_t index);

  // What may still be read from the archive in all: its real size times
  // MAX_EXPANSION, less what was read.
  std::uint64_t budget_left() const { return budget_left_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> zip_;
  std::uint64_t budget_left_ = 0;
};

}  // namespace tessaloom::core
