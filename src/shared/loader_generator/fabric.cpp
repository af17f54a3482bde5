/*
 * Produces the metadata of a Fabric instance from the vanilla version and a profile of the Fabric
 * meta service. Generation loads the vanilla metadata, settles on a loader version, fetches the
 * profile for that pair and saves it in the versions directory. The listing and the profile share
 * one address prefix, so both requests start from the same helper. A failing step ends the
 * generation with its error, before any result is returned.
 */
#include "shared/loader_generator/fabric.hpp"

#include "shared/base/json.hpp"
#include "shared/http/encoding.hpp"
#include "shared/loader_generator/documents.hpp"
#include "shared/loader_generator/vanilla.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"

namespace shared::loader_generator::fabric {

namespace {

const std::shared_ptr<spdlog::logger>& fabric_log() {
    static const auto l = logs::get("shared::loader_generator::fabric");
    return l;
}

// The versions are path segments of the request, never more than one.
std::string listing_url(std::string_view meta_base, std::string_view game_version) {
    // A base of "m/" and game version "1.20.1" give "m/v2/versions/loader/1.20.1"; without the
    // trim the slash would be doubled.
    return fmt::format("{}/v2/versions/loader/{}", documents::trim_base(meta_base),
                       http::url_encode(game_version));
}

}  // namespace

std::string error_display(const FabricGeneratorError& e) {
    return fmt::format("No Fabric versions found for game version {}", e.game_version);
}

std::string error_debug(const FabricGeneratorError& e) {
    return fmt::format("NoVersionsFound({:?})", e.game_version);
}

[[nodiscard]] Status read_json(const json::Value& v, FabricVersionsMeta& out) {
    // The listing is the JSON value itself, with no object around it, so it is read straight into
    // `items`.
    return read_json(v, out.items);
}

Result<FabricVersionsMeta> FabricVersionsMeta::fetch(std::string_view game_version,
                                                     std::string_view meta_base,
                                                     std::stop_token stop) {
    const http::Response response =
        TRY(documents::fetch(listing_url(meta_base, game_version), std::move(stop)));
    return response.json_as<FabricVersionsMeta>();
}

// The views point into the strings of `items`: they dangle once this object is destroyed or its
// list is changed.
std::vector<std::string_view> FabricVersionsMeta::get_versions() const {
    std::vector<std::string_view> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.loader.version);
    return out;
}

Result<FabricVersionsMeta> parse_versions_meta(std::string_view body) {
    return json::from_str<FabricVersionsMeta>(body);
}

Result<generator::GeneratorResult> FabricGenerator::generate(const std::filesystem::path& base_dir,
                                                             std::stop_token stop) const {
    const std::string game_version = version_info.id;
    fabric_log()->info("Generating Fabric instance \"{}\", minecraft version {}", name,
                       game_version);

    fabric_log()->info("Downloading vanilla version metadata");
    auto vanilla = TRY(vanilla::read_or_download_base(version_info, base_dir, stop));

    std::string chosen;
    // A requested version goes into the profile address as it is; the listing is fetched when none
    // was requested.
    if (loader_version) {
        chosen = *loader_version;
    } else {
        const auto listing = TRY(FabricVersionsMeta::fetch(game_version, meta_base, stop));
        // This must come before `front()`, which is undefined on an empty vector.
        if (listing.items.empty()) return fail(Error(FabricGeneratorError{game_version}));
        chosen = listing.items.front().loader.version;
        fabric_log()->info("Loader version not specified, using latest version: {}", chosen);
    }

    fabric_log()->info("Downloading Fabric version metadata");
    // Game version "1.20.1" and loader "0.15.0" extend the listing address to
    // ".../v2/versions/loader/1.20.1/0.15.0/profile/json".
    const std::string profile_url = fmt::format(
        "{}/{}/profile/json", listing_url(meta_base, game_version), http::url_encode(chosen));
    const http::Response response = TRY(documents::fetch(profile_url, stop));
    auto profile = TRY(response.json_as<version::version_metadata::VersionMetadata>());

    // The profile names its own file: its id must be one plain name.
    const auto versions_dir = TRY(paths::get_versions_dir(base_dir));
    TRY(vanilla::save_version_metadata(profile, versions_dir));

    fabric_log()->info("Fabric version \"{}\" generated", name);
    generator::GeneratorResult out;
    // The parent version comes first, then the profile that builds on it. Both moves come last
    // because the profile must still be whole when it is saved.
    out.metadata.push_back(std::move(vanilla));
    out.metadata.push_back(std::move(profile));
    return out;
}

}  // namespace shared::loader_generator::fabric
