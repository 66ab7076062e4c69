/*
 * Test helpers: a temporary folder removed with its content, an inotify counter of file opens, a
 * log sink keeping formatted lines, whole-file reads and writes, the test data paths, and a run of
 * the plate checker through python3.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "core/base/log.h"

namespace tessaloom::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tessaloom-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so `pattern` becomes the created folder's path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so that permission tests can be cleaned up.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // Owner rwx is added to each real folder so that remove_all can enter and empty it; errors are
    // ignored throughout.
    if (it->is_directory(ec2) && !it->is_symlink(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path_, ec);
}

// IN_NONBLOCK makes counts() see EAGAIN once the queue is drained instead of blocking.
FileOpens::FileOpens() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error(std::string("inotify_init1: ") + std::strerror(errno));
}

FileOpens::~FileOpens() {
  ::close(fd_);
}

void FileOpens::watch(const fs::path& folder) {
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  if (wd < 0) throw std::runtime_error("inotify_add_watch " + folder.string() + ": " + std::strerror(errno));
  // The watch descriptor maps each event back to its folder.
  folders_[wd] = folder;
}

std::map<fs::path, int> FileOpens::counts() {
  alignas(inotify_event) char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // EAGAIN means every pending event has been read; end of file or any other error throws.
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) throw std::runtime_error(std::string("reading inotify events: ") + std::strerror(errno));
    for (const char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      // An overflow means events were lost, so the counts would be too low.
      if (event->mask & IN_Q_OVERFLOW) throw std::runtime_error("inotify queue overflowed");
      // len > 0 means the event names an entry of the folder; IN_ISDIR leaves out opens of
      // subfolders.
      if ((event->mask & IN_OPEN) && !(event->mask & IN_ISDIR) && event->len > 0)
        ++counts_[folders_.at(event->wd) / event->name];
      // Records vary in length: the header plus `len` bytes of name.
      p += sizeof(inotify_event) + event->len;
    }
  }
  // counts_ keeps growing across calls.
  return counts_;
}

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return lines;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    lines.clear();
  }

 private:
  std::vector<std::string> lines;

 protected:
  // base_sink calls this with mutex_ held, which is why snapshot() and reset() lock the same
  // mutex.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line = core::log::level_name(msg.level);
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    lines.push_back(std::move(line));
  }
  void flush_() override {}
};

// The sink receives records only between add_sink here and remove_sink in the destructor.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { core::log::add_sink(sink_); }
LogCapture::~LogCapture() { core::log::remove_sink(sink_); }

std::vector<std::string> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

void LogCapture::clear() { sink_->reset(); }

void write_file(const fs::path& path, std::string_view data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path corpus_dir() {
  if (const char* env = std::getenv("TESSALOOM_CORPUS_DIR")) return env;
  return fs::path(TESSALOOM_TEST_DATA_DIR) / ".." / ".." / ".." / "shared" / "corpus";
}

fs::path data_dir() { return TESSALOOM_TEST_DATA_DIR; }

nlohmann::json check_plates(const fs::path& project) {
  auto quote = [](const std::string& text) {
    std::string out = "'";
    // Each quote becomes '\'' so the shell keeps it: it's turns into 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::string command =
      "python3 " + quote((data_dir() / "patch_3mf/check_plates.py").string()) + " " + quote(project.string());
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A failed popen returns a problems list instead of throwing.
  if (!pipe) return nlohmann::json{{"problems", {"cannot run the checker"}}};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A non-zero exit fails the test, but the output is still parsed.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  // Parsing without exceptions: output that is not JSON yields a discarded value.
  return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace tessaloom::test
