/*
 * Gives named loggers that all write into one fan-out sink, so add_sink and remove_sink change
 * where every logger writes at once. get() returns the registered logger of a name or makes one
 * under a mutex, so two threads asking for a new name at the same time get the same logger.
 * make_formatter sets a pattern whose custom '*' flag prints level_name() with the pattern's
 * padding.
 */
#include "core/base/log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

#include <mutex>
#include <string_view>

namespace tessaloom::core::log {

namespace {

// Built once, on the first call, and kept at trace, so that each added sink's own level decides
// what it keeps.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sinks() {
  static auto sinks = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    s->set_level(spdlog::level::trace);
    return s;
  }();
  return sinks;
}

class upper_level_flag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& m, const std::tm&, spdlog::memory_buf_t& d) override {
    std::string_view s = level_name(m.level);
    std::size_t width = padinfo_.enabled() ? padinfo_.width_ : 0;
    // A name as long as the width or longer gets no padding and is never cut: "CRITICAL" at width
    // 8 gives pad 0.
    std::size_t pad = width > s.size() ? width - s.size() : 0;
    // Only left-side padding goes before the name; with "%-8*" all of it goes after, so "INFO"
    // becomes "INFO" and four spaces.
    std::size_t before = padinfo_.side_ == spdlog::details::padding_info::pad_side::left ? pad : 0;
    d.append(std::string(before, ' '));
    d.append(s.data(), s.data() + s.size());
    d.append(std::string(pad - before, ' '));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<upper_level_flag>();
  }
};

}  // namespace

// Any level outside the six listed, such as off, reads as "NOTSET".
const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Whatever logger spdlog already holds under the name is returned unchanged, with its own sinks
  // and level.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sinks());
  logger->set_level(spdlog::level::debug);
  // Each message at debug or above is flushed as soon as it is written.
  logger->flush_on(spdlog::level::debug);
  spdlog::register_logger(logger);
  return logger;
}

std::shared_ptr<spdlog::logger> root() { return get("root"); }

void add_sink(const spdlog::sink_ptr& sink) { shared_sinks()->add_sink(sink); }

void remove_sink(const spdlog::sink_ptr& sink) { shared_sinks()->remove_sink(sink); }

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<upper_level_flag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %-8* %n: %v");
  return f;
}

}  // namespace tessaloom::core::log
