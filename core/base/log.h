// Named loggers that all write into one shared set of sinks. The program adds
// the file sink at start-up; tests add a capturing sink.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace tessaloom::core::log {

// The logger of that name ("core.remote_library", "root", ...), created on
// first use, level DEBUG, writing to the shared sinks.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// The root logger (name "root").
std::shared_ptr<spdlog::logger> root();

void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Line format "2024-05-01 14:03:07,512 WARNING  core.remote_library: message"
// (local time with milliseconds, level in capitals padded to 8, logger name).
std::unique_ptr<spdlog::formatter> make_formatter();

// The level's name in capitals: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_name(spdlog::level::level_enum level);

}  // namespace tessaloom::core::log
