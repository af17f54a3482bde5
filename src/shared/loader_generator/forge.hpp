// The Forge and NeoForge generator: the vanilla version JSON, the loader's version
// JSON and the libraries its installer produced, copied from an installation
// directory of its own into the launcher's `versions` and `libraries`.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/base/error.hpp"
#include "shared/build_constants.hpp"
#include "shared/loader_generator/forge_installer.hpp"
#include "shared/loader_generator/forge_metadata.hpp"
#include "shared/loader_generator/forge_types.hpp"
#include "shared/loader_generator/generator.hpp"
#include "shared/progress.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::loader_generator::forge {

struct ForgeGenerator final : generator::VersionGenerator {
    std::string name;  // the instance's, for the log only
    version::version_manifest::VersionInfo version_info;
    // None: the generator chooses (NeoForge: the newest build, Forge: the recommended one).
    std::optional<std::string> loader_version;
    // Only a Java download reports to it.
    progress::CounterHandle progress_bar;
    Loader loader;
    ForgeHosts hosts{};
    InstallerOptions installer{};

    ForgeGenerator(std::string name, version::version_manifest::VersionInfo version_info,
                   std::optional<std::string> loader_version, progress::CounterHandle progress_bar,
                   Loader loader)
        : name(std::move(name)),
          version_info(std::move(version_info)),
          loader_version(std::move(loader_version)),
          progress_bar(std::move(progress_bar)),
          loader(loader) {}

    [[nodiscard]] Result<generator::GeneratorResult> generate(
        const std::filesystem::path& base_dir, std::stop_token stop = {}) const override;
};

// The loader version to install for `game_version`: `requested` when the documents
// list it (for Forge also in the form that repeats the game version), else, when
// none is requested, the newest NeoForge build or the recommended Forge build.
[[nodiscard]] Result<std::string> get_forge_version(std::string_view game_version,
                                                    const std::optional<std::string>& requested,
                                                    Loader loader, const ForgeHosts& hosts = {},
                                                    std::stop_token stop = {});

}  // namespace shared::loader_generator::forge
