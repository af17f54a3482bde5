#include "shared/version/vanilla_lookup.hpp"

namespace shared::utils {

std::string error_display(VanillaGeneratorError e) {
    switch (e) {
        case VanillaGeneratorError::VersionNotFound:
            return "Vanilla version not found";
    }
    return "Vanilla version not found";
}

std::string error_debug(VanillaGeneratorError e) {
    switch (e) {
        case VanillaGeneratorError::VersionNotFound:
            return "VersionNotFound";
    }
    return "VersionNotFound";
}

Result<version::version_manifest::VersionInfo> get_vanilla_version_info(
    const version::version_manifest::VersionManifest& manifest, std::string_view id) {
    for (const auto& info : manifest.versions)
        if (info.id == id) return info;
    return fail(Error(VanillaGeneratorError::VersionNotFound));
}

}  // namespace shared::utils
