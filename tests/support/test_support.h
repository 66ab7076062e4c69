// Helpers for the tests: temporary folders, captured log lines, small files.
#pragma once

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessaloom::test {

// A fresh folder under the system temp folder, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / std::string(rel); }

 private:
  std::filesystem::path path_;
};

// Collects every log record written while it lives, as "LEVEL name: message".
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// Counts the opens of the files in the folders it watches, as the kernel
// reports them (inotify): what a program really reads, whatever path it
// took. Opens of the folders themselves are not counted.
class FileOpens {
 public:
  FileOpens();
  ~FileOpens();
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  // Counts opens in `folder` (not below it) from now on.
  void watch(const std::filesystem::path& folder);
  // Opens so far, by file; files never opened are not listed.
  std::map<std::filesystem::path, int> counts();

 private:
  int fd_ = -1;
  std::map<int, std::filesystem::path> folders_;
  std::map<std::filesystem::path, int> counts_;
};

// Writes `data` to `path`, creating the parent folders.
void write_file(const std::filesystem::path& path, std::string_view data);
std::string read_file(const std::filesystem::path& path);

// The shared corpus of real files (../shared/corpus beside the repository).
std::filesystem::path corpus_dir();
// tests/data in the source tree.
std::filesystem::path data_dir();

// What the independent plate checker (tests/data/patch_3mf/check_plates.py)
// finds in a 3MF project, as its JSON; fails the test when it cannot run.
nlohmann::json check_plates(const std::filesystem::path& project);

}  // namespace tessaloom::test
