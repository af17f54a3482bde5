// The manifest entry of a generated instance, made from the files on disk: every
// generated version JSON named by a URL and its SHA-1, the last one the entry itself
// and the earlier ones its parents, plus the extra metadata file when there is one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/version/version_manifest.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::generate::manifest {

// The URL base of entries the launcher makes for itself: their files are local.
inline constexpr std::string_view EMPTY_URL_BASE = "empty-url";

// Reads and hashes files; writes nothing. `overrides` maps a version id to the local
// path of its JSON, in place of versions/<id>/<id>.json under `base_dir`.
[[nodiscard]] Result<version::version_manifest::VersionInfo> get_version_info(
    const std::vector<version::version_metadata::VersionMetadata>& chain,
    const std::filesystem::path& base_dir, std::string_view name,
    const std::optional<std::string>& url_base,
    const std::map<std::string, std::filesystem::path>& overrides, std::stop_token stop = {});

}  // namespace shared::generate::manifest
