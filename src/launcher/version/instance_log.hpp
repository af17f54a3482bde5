// What the instance store's files share: its log target and small file helpers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "shared/logs.hpp"

namespace launcher::version::instance_storage {

inline constexpr std::string_view LOG_TARGET = "launcher::version::instance_storage";

inline std::shared_ptr<spdlog::logger> log() {
    return shared::logs::get(LOG_TARGET);
}

// `bytes` as UTF-8 text: every maximal invalid sequence becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace launcher::version::instance_storage
