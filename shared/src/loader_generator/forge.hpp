// The Forge and NeoForge generator: the vanilla version JSON, the loader's version
// JSON and the libraries its installer produced, copied from an installation
// directory of its own into the launcher's `versions` and `libraries`.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/build_constants.hpp"
#include "shared/error.hpp"
#include "shared/loader_generator/generator.hpp"
#include "shared/progress.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::loader_generator::forge {

enum class Loader { Forge, NeoForge };
std::string_view display_name(Loader loader);  // "Forge", "Neoforge"
std::string_view debug_name(Loader loader);    // "forge", "neoforge"

struct ForgeError {
    enum class Kind { NoForgeProfiles, ForgeVersionNotFound };
    Kind kind;
    std::string version;       // ForgeVersionNotFound
    std::string game_version;  // ForgeVersionNotFound
};
std::string error_display(const ForgeError& e);
std::string error_debug(const ForgeError& e);

// Where the loaders' documents and installers live, each without a trailing "/".
struct ForgeHosts {
    std::string forge_files = std::string(build_constants::FORGE_FILES_BASE);
    std::string forge_maven = std::string(build_constants::FORGE_MAVEN_BASE);
    std::string neoforge_maven = std::string(build_constants::NEOFORGE_MAVEN_BASE);
};

struct ForgeGenerator final : generator::VersionGenerator {
    std::string name;  // the instance's, for the log only
    version::version_manifest::VersionInfo version_info;
    // None: the generator chooses (NeoForge: the newest build, Forge: the recommended one).
    std::optional<std::string> loader_version;
    // Only a Java download reports to it.
    progress::CounterHandle progress_bar;
    Loader loader;
    ForgeHosts hosts{};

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

}  // namespace shared::loader_generator::forge
