/*
 * Looks a game version up by scanning the manifest's entries in their listed order.
 */
#include "shared/loader_generator/vanilla_lookup.hpp"

#include "shared/loader_generator/vanilla_error.hpp"

namespace shared::utils {

Result<version::version_manifest::VersionInfo> get_vanilla_version_info(
    const version::version_manifest::VersionManifest& manifest, std::string_view id) {
    // Returning `info` copies the entry, so the result does not depend on `manifest` staying
    // alive.
    for (const auto& info : manifest.versions)
        if (info.id == id) return info;
    return fail(Error(loader_generator::vanilla::VanillaGeneratorError::VersionNotFound));
}

}  // namespace shared::utils
