// The generator of a game version without a loader.
#pragma once

#include <string>

#include "shared/loader_generator/generator.hpp"
#include "shared/loader_generator/vanilla_error.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::loader_generator::vanilla {

// The version JSON of `info`'s first parent (its own file when it has none), brought
// up to date in `versions` under `base_dir` and read.
[[nodiscard]] Result<version::version_metadata::VersionMetadata> read_or_download_base(
    const version::version_manifest::VersionInfo& info, const std::filesystem::path& base_dir,
    std::stop_token stop = {});

// Writes `metadata` in the launcher's compact form to `<id>/<id>.json` under
// `versions_dir` (its own id, refused when it is not one plain name), replacing
// the file whole.
[[nodiscard]] Result<std::filesystem::path> save_version_metadata(
    const version::version_metadata::VersionMetadata& metadata,
    const std::filesystem::path& versions_dir);

struct VanillaGenerator final : generator::VersionGenerator {
    std::string name;  // the instance's, for the log only
    version::version_manifest::VersionInfo version_info;

    VanillaGenerator(std::string name, version::version_manifest::VersionInfo version_info)
        : name(std::move(name)), version_info(std::move(version_info)) {}

    [[nodiscard]] Result<generator::GeneratorResult> generate(
        const std::filesystem::path& base_dir, std::stop_token stop = {}) const override;
};

}  // namespace shared::loader_generator::vanilla
