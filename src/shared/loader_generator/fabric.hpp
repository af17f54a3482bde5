// The Fabric generator: the vanilla version JSON plus the Fabric profile, a version
// JSON whose parent is the vanilla version, from the Fabric meta service.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/build_constants.hpp"
#include "shared/loader_generator/generator.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::loader_generator::fabric {

// The service answered the loader listing with no version at all.
struct FabricGeneratorError {
    std::string game_version;  // NoVersionsFound
};
std::string error_display(const FabricGeneratorError& e);  // "No Fabric versions found for ..."
std::string error_debug(const FabricGeneratorError& e);

struct FabricVersionLoader {
    std::string version;

    static constexpr auto fields = record::table(
        "FabricVersionLoader", record::required("version", &FabricVersionLoader::version));
};

struct FabricVersionMeta {
    FabricVersionLoader loader;

    static constexpr auto fields =
        record::table("FabricVersionMeta", record::required("loader", &FabricVersionMeta::loader));
};

// The loader listing of one game version, in the service's order.
struct FabricVersionsMeta {
    std::vector<FabricVersionMeta> items;

    // GET `<meta_base>/v2/versions/loader/<game_version>`.
    [[nodiscard]] static Result<FabricVersionsMeta> fetch(
        std::string_view game_version,
        std::string_view meta_base = build_constants::FABRIC_META_BASE, std::stop_token stop = {});

    // The loader versions, in list order, duplicates kept.
    std::vector<std::string_view> get_versions() const;
};

[[nodiscard]] Result<FabricVersionsMeta> parse_versions_meta(std::string_view body);

struct FabricGenerator final : generator::VersionGenerator {
    std::string name;  // the instance's, for the log only
    version::version_manifest::VersionInfo version_info;
    // None: the first version the listing gives.
    std::optional<std::string> loader_version;
    // The Fabric meta service, without a trailing "/".
    std::string meta_base = std::string(build_constants::FABRIC_META_BASE);

    FabricGenerator(std::string name, version::version_manifest::VersionInfo version_info,
                    std::optional<std::string> loader_version)
        : name(std::move(name)),
          version_info(std::move(version_info)),
          loader_version(std::move(loader_version)) {}

    [[nodiscard]] Result<generator::GeneratorResult> generate(
        const std::filesystem::path& base_dir, std::stop_token stop = {}) const override;
};

}  // namespace shared::loader_generator::fabric
