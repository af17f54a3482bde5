// Which Forge and NeoForge builds exist for which game version: the Forge
// promotions, the Forge Maven version list (JSON) and the NeoForge Maven metadata
// (XML). Read-only records, fetched afresh on every use.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/json.hpp"
#include "shared/build_constants.hpp"

namespace shared::loader_generator::forge {

// The recommended and latest Forge build per game version.
struct ForgePromotions {
    // "<game version>-<kind>" -> the Forge version without the game version.
    std::map<std::string, std::string> promos;

    static constexpr auto fields =
        record::table("ForgePromotions", record::required("promos", &ForgePromotions::promos));

    // GET `<files_base>/net/minecraftforge/forge/promotions_slim.json`.
    [[nodiscard]] static Result<ForgePromotions> fetch(
        std::string_view files_base = build_constants::FORGE_FILES_BASE, std::stop_token stop = {});

    // `promos["<game_version>-<kind>"]`; kind is "recommended" or "latest".
    std::optional<std::string> get_latest_version(std::string_view game_version,
                                                  std::string_view kind) const;
};

// Every Forge build per game version, as full Maven versions ("1.20.1-47.2.0").
struct ForgeMavenMetadata {
    std::map<std::string, std::vector<std::string>> versions;

    // GET `<files_base>/net/minecraftforge/forge/maven-metadata.json`.
    [[nodiscard]] static Result<ForgeMavenMetadata> fetch(
        std::string_view files_base = build_constants::FORGE_FILES_BASE, std::stop_token stop = {});

    // The game version's list holds "<game_version>-<version>" exactly.
    bool has_version(std::string_view game_version, std::string_view version) const;
    // The Forge versions of the game version, the last listed first.
    std::vector<std::string> get_matching_versions(std::string_view game_version) const;
};

// Every NeoForge build, in document order.
struct NeoforgeMavenMetadata {
    std::vector<std::string> versions;

    // GET `<maven_base>/releases/net/neoforged/neoforge/maven-metadata.xml`.
    [[nodiscard]] static Result<NeoforgeMavenMetadata> fetch(
        std::string_view maven_base = build_constants::NEOFORGE_MAVEN_BASE,
        std::stop_token stop = {});

    bool has_version(std::string_view version) const;
    // The builds of game version 1.A.B: those that begin with "A.B" followed by the
    // end or a non-digit, the last listed first. 1.A counts as 1.A.0; an id with no
    // "." (a snapshot) has none.
    std::vector<std::string> get_matching_versions(std::string_view game_version) const;
};

// The NeoForge metadata read from XML text. Entities are never expanded beyond
// the predefined ones and a document type declaration is never loaded.
[[nodiscard]] Result<NeoforgeMavenMetadata> parse_neoforge_metadata(std::string_view xml);

// Loader versions ordered by their runs of decimal digits, read as unsigned 32-bit
// numbers (letters and larger runs carry no weight); a key that is a prefix of the
// other is the smaller.
std::strong_ordering compare_loader_versions(std::string_view a, std::string_view b);

// The newest of `versions` by compare_loader_versions; of equal ones the last listed.
std::optional<std::string> newest_version(const std::vector<std::string>& versions);

[[nodiscard]] Status read_json(const json::Value& v, ForgeMavenMetadata& out);

}  // namespace shared::loader_generator::forge
