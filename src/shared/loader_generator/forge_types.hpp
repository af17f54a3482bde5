// The loader kinds of the Forge family, their errors and where their services live.
#pragma once

#include <string>
#include <string_view>

#include "shared/build_constants.hpp"

namespace shared::loader_generator::forge {

enum class Loader { Forge, NeoForge };
std::string_view display_name(Loader loader);  // "Forge", "Neoforge"
std::string_view debug_name(Loader loader);    // "forge", "neoforge"

struct ForgeError {
    enum class Kind { NoForgeProfiles, ForgeVersionNotFound };
    Kind kind;
    std::string version{};       // ForgeVersionNotFound
    std::string game_version{};  // ForgeVersionNotFound
};
std::string error_display(const ForgeError& e);
std::string error_debug(const ForgeError& e);

// Where the loaders' documents and installers live, each without a trailing "/".
struct ForgeHosts {
    std::string forge_files = std::string(build_constants::FORGE_FILES_BASE);
    std::string forge_maven = std::string(build_constants::FORGE_MAVEN_BASE);
    std::string neoforge_maven = std::string(build_constants::NEOFORGE_MAVEN_BASE);
};

}  // namespace shared::loader_generator::forge
