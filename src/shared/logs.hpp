// The one logger of the program. Every record is written as "LEVEL - message\n",
// first to launcher.log (appended), then to standard error.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "shared/base/error.hpp"

namespace shared::logs {

// Opens `file` for appending and installs the logger: default level info,
// overridden by the SPDLOG_LEVEL variable. From then on an error's debug form holds its
// backtrace only while some target logs at debug level or lower. A file that cannot be
// opened is an error.
[[nodiscard]] Status setup_logger(const std::filesystem::path& file);

// The logger of one module target, such as "shared::adaptive_download". Before
// setup_logger its records go nowhere.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Tests attach and detach sinks of their own to see what is logged.
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(spdlog::level::level_enum level);

}  // namespace shared::logs
