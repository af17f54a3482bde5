// Finding a game version in a version manifest.
#pragma once

#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::utils {

enum class VanillaGeneratorError { VersionNotFound };
std::string error_display(VanillaGeneratorError e);
std::string error_debug(VanillaGeneratorError e);

// A copy of the first entry whose id equals `id` byte for byte.
Result<version::version_manifest::VersionInfo> get_vanilla_version_info(
    const version::version_manifest::VersionManifest& manifest, std::string_view id);

}  // namespace shared::utils
