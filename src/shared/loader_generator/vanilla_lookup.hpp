// Finding a game version in the game maker's manifest.
#pragma once

#include <string_view>

#include "shared/base/error.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::utils {

// A copy of the first entry whose id equals `id` byte for byte; none gives
// loader_generator::vanilla::VanillaGeneratorError::VersionNotFound.
[[nodiscard]] Result<version::version_manifest::VersionInfo> get_vanilla_version_info(
    const version::version_manifest::VersionManifest& manifest, std::string_view id);

}  // namespace shared::utils
