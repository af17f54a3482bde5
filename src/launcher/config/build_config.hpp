// Values fixed when the launcher is built.
#pragma once

#include <string>
#include <string_view>

#include "shared/base/build_version.hpp"
#include "shared/build_constants.hpp"

namespace launcher::config::build_config {

inline constexpr std::string_view LAUNCHER_NAME = shared::build_constants::PRODUCT_NAME;
inline constexpr std::string_view VERSION_MANIFEST_URL =
    shared::build_constants::DEFAULT_MANIFEST_URL;
inline constexpr std::string_view UPDATE_API_BASE = shared::build_constants::UPDATE_API_BASE;
inline constexpr std::string_view MS_CLIENT_ID = shared::build_constants::MS_CLIENT_ID;
// A reference: the id is defined in another file, so a copy could be read before it is set.
inline constexpr const std::string_view& BUILD_VERSION = shared::build_constants::BUILD_VERSION;

// The product name lower-cased with spaces as underscores: "vorn_hub".
std::string get_lower_launcher_name();

}  // namespace launcher::config::build_config
