#include "shared/loader_generator/fabric.hpp"

namespace shared::loader_generator::fabric {

std::string error_display(const FabricGeneratorError& e) {
    return fmt::format("No Fabric versions found for game version {}", e.game_version);
}

std::string error_debug(const FabricGeneratorError& e) {
    return fmt::format("NoVersionsFound({:?})", e.game_version);
}

Result<FabricVersionsMeta> FabricVersionsMeta::fetch(std::string_view, std::string_view,
                                                     std::stop_token) {
    return fail("not implemented yet");
}

std::vector<std::string_view> FabricVersionsMeta::get_versions() const {
    std::vector<std::string_view> out;
    for (const auto& item : items) out.push_back(item.loader.version);
    return out;
}

Result<FabricVersionsMeta> parse_versions_meta(std::string_view) {
    return fail("not implemented yet");
}

Result<generator::GeneratorResult> FabricGenerator::generate(const std::filesystem::path&,
                                                             std::stop_token) const {
    return fail("not implemented yet");
}

}  // namespace shared::loader_generator::fabric
