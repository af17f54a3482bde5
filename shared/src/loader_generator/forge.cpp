#include "shared/loader_generator/forge.hpp"

namespace shared::loader_generator::forge {

std::string_view display_name(Loader loader) {
    return loader == Loader::Forge ? "Forge" : "Neoforge";
}

std::string_view debug_name(Loader loader) {
    return loader == Loader::Forge ? "forge" : "neoforge";
}

std::string error_display(const ForgeError& e) {
    switch (e.kind) {
        case ForgeError::Kind::NoForgeProfiles:
            return "No forge profiles found";
        case ForgeError::Kind::ForgeVersionNotFound:
            return fmt::format("Forge version {} not found for minecraft {}", e.version,
                               e.game_version);
    }
    return "No forge profiles found";
}

std::string error_debug(const ForgeError& e) {
    switch (e.kind) {
        case ForgeError::Kind::NoForgeProfiles:
            return "NoForgeProfiles";
        case ForgeError::Kind::ForgeVersionNotFound:
            return fmt::format("ForgeVersionNotFound({:?}, {:?})", e.version, e.game_version);
    }
    return "NoForgeProfiles";
}

Result<generator::GeneratorResult> ForgeGenerator::generate(const std::filesystem::path&,
                                                            std::stop_token) const {
    return fail("not implemented yet");
}

}  // namespace shared::loader_generator::forge
