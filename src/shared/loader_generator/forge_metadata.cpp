/*
 * Downloads the build lists of Forge and NeoForge, parses them into records and answers lookups on
 * them. Each `fetch` joins a trimmed base address to a fixed path, gets the document through
 * `documents::fetch` and parses the body; a failure at either step goes back to the caller. The
 * lookups then read the parsed record alone, with no further request. Picking the newest version
 * is separate and compares numbers, not text.
 */
#include "shared/loader_generator/forge_metadata.hpp"

#include <charconv>
#include <limits>

#include <pugixml.hpp>

#include "shared/base/text.hpp"
#include "shared/loader_generator/documents.hpp"

namespace shared::loader_generator::forge {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Collects the digit runs from left to right and skips everything between them: "20.4.80-beta"
// gives {20, 4, 80}, and text without digits gives an empty key, which sorts lowest.
std::vector<std::uint32_t> version_key(std::string_view text) {
    std::vector<std::uint32_t> key;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && is_digit(text[j])) ++j;
        std::uint32_t n = 0;
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, n);
        // A run above 4294967295 makes from_chars report out of range and is dropped with no zero
        // in its place, so the numbers after it move one position forward in the key.
        if (ec == std::errc{} && end == text.data() + j) key.push_back(n);
        i = j;
    }
    return key;
}

std::string_view trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// The document's top level is itself the map from game version to builds, with no field around it,
// so the value is read straight into `versions`.
Status read_json(const json::Value& v, ForgeMavenMetadata& out) {
    return read_json(v, out.versions);
}

Result<ForgePromotions> ForgePromotions::fetch(std::string_view files_base, std::stop_token stop) {
    const auto url = fmt::format("{}/net/minecraftforge/forge/promotions_slim.json",
                                 documents::trim_base(files_base));
    const http::Response response = TRY(documents::fetch(url, std::move(stop)));
    return response.json_as<ForgePromotions>();
}

std::optional<std::string> ForgePromotions::get_latest_version(std::string_view game_version,
                                                               std::string_view kind) const {
    // The two kinds are separate keys: a game version that has only "1.20.1-latest" yields nothing
    // for "recommended", and choosing a fallback is left to the caller.
    const auto it = promos.find(fmt::format("{}-{}", game_version, kind));
    if (it == promos.end()) return std::nullopt;
    return it->second;
}

Result<ForgeMavenMetadata> ForgeMavenMetadata::fetch(std::string_view files_base,
                                                     std::stop_token stop) {
    const auto url = fmt::format("{}/net/minecraftforge/forge/maven-metadata.json",
                                 documents::trim_base(files_base));
    const http::Response response = TRY(documents::fetch(url, std::move(stop)));
    return response.json_as<ForgeMavenMetadata>();
}

bool ForgeMavenMetadata::has_version(std::string_view game_version,
                                     std::string_view version) const {
    const auto it = versions.find(std::string(game_version));
    if (it == versions.end()) return false;
    const std::string full = fmt::format("{}-{}", game_version, version);
    for (const auto& v : it->second)
        if (v == full) return true;
    return false;
}

std::vector<std::string> ForgeMavenMetadata::get_matching_versions(
    std::string_view game_version) const {
    std::vector<std::string> out;
    const auto it = versions.find(std::string(game_version));
    if (it == versions.end()) return out;
    // The dash ends the game version, so "1.20-" does not take "1.20.1-47.2.0". Only this prefix
    // is cut off: what remains, "47.2.0" for game version 1.20.1, is the form `has_version`
    // accepts.
    const std::string prefix = fmt::format("{}-", game_version);
    for (auto v = it->second.rbegin(); v != it->second.rend(); ++v)
        if (v->starts_with(prefix)) out.push_back(v->substr(prefix.size()));
    return out;
}

Result<NeoforgeMavenMetadata> NeoforgeMavenMetadata::fetch(std::string_view maven_base,
                                                           std::stop_token stop) {
    const auto url = fmt::format("{}/releases/net/neoforged/neoforge/maven-metadata.xml",
                                 documents::trim_base(maven_base));
    const http::Response response = TRY(documents::fetch(url, std::move(stop)));
    return parse_neoforge_metadata(response.body);
}

bool NeoforgeMavenMetadata::has_version(std::string_view version) const {
    for (const auto& v : versions)
        if (v == version) return true;
    return false;
}

std::vector<std::string> NeoforgeMavenMetadata::get_matching_versions(
    std::string_view game_version) const {
    std::vector<std::string> out;
    const auto parts = text::split(game_version, '.');
    if (parts.size() < 2) return out;
    // 1.20.4 becomes "20.4" and 1.21 becomes "21.0". The first part is not looked at, nor is
    // anything after the third.
    const std::string prefix =
        fmt::format("{}.{}", parts[1], parts.size() == 2 ? std::string_view("0") : parts[2]);
    for (auto v = versions.rbegin(); v != versions.rend(); ++v) {
        if (!v->starts_with(prefix)) continue;
        // 20.1 is not the start of 20.10.2, which belongs to game version 1.20.10.
        if (v->size() > prefix.size() && is_digit((*v)[prefix.size()])) continue;
        // The build is kept whole, unlike Forge's, because its leading numbers are part of the
        // loader version itself.
        out.push_back(*v);
    }
    return out;
}

Result<NeoforgeMavenMetadata> parse_neoforge_metadata(std::string_view xml) {
    pugi::xml_document doc;
    // The default flags load no document type declaration and expand only the
    // predefined entities and character references: nothing outside the text.
    const pugi::xml_parse_result parsed =
        doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        return fail("Invalid NeoForge Maven metadata: {} at offset {}", parsed.description(),
                    parsed.offset);
    const pugi::xml_node root = doc.document_element();
    const pugi::xml_node versioning = root.child("versioning");
    // In pugixml a child of a missing node is again an empty node, so an unsuitable root ends up
    // here too; the root's own name is not checked.
    if (!versioning) return fail("Invalid NeoForge Maven metadata: missing element `versioning`");
    const pugi::xml_node versions = versioning.child("versions");
    if (!versions) return fail("Invalid NeoForge Maven metadata: missing element `versions`");
    NeoforgeMavenMetadata out;
    // The default flags keep the white space around text, which would defeat the exact comparison
    // in `has_version`, hence the trim. The strings are copies, so they outlive `doc`.
    for (const pugi::xml_node v : versions.children("version"))
        out.versions.emplace_back(trim(v.text().get()));
    // An empty list counts as an error, so a record from this function holds at least one entry.
    if (out.versions.empty())
        return fail("Invalid NeoForge Maven metadata: missing element `version`");
    return out;
}

std::strong_ordering compare_loader_versions(std::string_view a, std::string_view b) {
    const auto ka = version_key(a);
    const auto kb = version_key(b);
    // Numbers are compared place by place, so 47.10.0 is above 47.9.3, which plain text would put
    // the other way round. "20.4.80" and "20.4.80-beta" have the same key and compare equal.
    return std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end());
}

std::optional<std::string> newest_version(const std::vector<std::string>& versions) {
    if (versions.empty()) return std::nullopt;
    const std::string* best = &versions.front();
    // `<=` lets a later equal entry replace the earlier one, so the order of the input decides
    // ties: reversing the list can change which of "20.4.80-beta" and "20.4.80" is returned.
    for (std::size_t i = 1; i < versions.size(); ++i)
        if (compare_loader_versions(*best, versions[i]) <= 0) best = &versions[i];
    return *best;
}

}  // namespace shared::loader_generator::forge
