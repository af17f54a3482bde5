// What the instance store's files share: its log target.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "shared/logs.hpp"

namespace launcher::version::instance_storage {

inline constexpr std::string_view LOG_TARGET = "launcher::version::instance_storage";

inline std::shared_ptr<spdlog::logger> instance_log() {
    return shared::logs::get(LOG_TARGET);
}

}  // namespace launcher::version::instance_storage
