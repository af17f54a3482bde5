// The built-in library tables and how they change a version's library list.
#include "launcher/version/overrides.hpp"

#include "launcher/resources.hpp"
#include "shared/logs.hpp"

namespace launcher::version::overrides {

namespace json = shared::json;

namespace {

constexpr std::string_view LOG_TARGET = "launcher::version::overrides";

// The size travels with the pointer, so no terminating null is needed. The view owns nothing and
// is valid only as long as the bytes are.
std::string_view embedded(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reads a JSON array through a vector and moves the strings into the set, where duplicates
// collapse. `out` is replaced only after the whole array was read.
Status read_string_set(const json::Value& v, std::unordered_set<std::string>& out) {
    std::vector<std::string> list;
    TRY(json::read_json(v, list));
    out = {std::make_move_iterator(list.begin()), std::make_move_iterator(list.end())};
    return {};
}

// A set of texts, read through Fields like any other field type.
struct StringSet {
    // A reference, so that reading fills the set inside the record directly; the wrapper must not
    // outlive that record.
    std::unordered_set<std::string>& target;
};
Status read_json(const json::Value& v, StringSet& out) {
    return read_string_set(v, out.target);
}

template <class T>
Result<T> parse_table(std::string_view text, std::string_view failure) {
    auto parsed = json::from_str<T>(text);
    if (!parsed) return shared::fail(std::move(parsed).error().context(std::string(failure)));
    return parsed;
}

// The pointer leads into `table`, so callers must pass a Result that outlives it, as the
// function-local statics below do. The error is copied, not moved, because later calls have to
// report it again.
template <class T>
Result<const T*> table_ref(const Result<T>& table) {
    if (!table) return shared::fail(table.error());
    return &*table;
}

}  // namespace

Status read_json(const json::Value& v, LibraryOverrides& out) {
    StringSet groups{out.lwjgl_group_ids};
    return json::Fields("LibraryOverrides")
        .required("lwjgl_group_ids", groups)
        .required("overrides", out.overrides)
        .read(v);
}

// Only `match` is required. A patch with neither of the other keys is accepted and changes
// nothing.
Status read_json(const json::Value& v, LibraryPatches& out) {
    StringSet match{out.match};
    return json::Fields("LibraryPatches")
        .required("match", match)
        .optional("override", out.override_patch)
        .optional("additionalLibraries", out.additional_libraries)
        .read(v);
}

// Function-local statics: the first caller parses, concurrent first callers wait.
Result<const LibraryOverrides*> library_overrides() {
    // The static holds the whole Result, so a failed parse is remembered like a successful one and
    // is not tried again.
    static const Result<LibraryOverrides> table = parse_table<LibraryOverrides>(
        embedded(resources::lwjgl_overrides_json, resources::lwjgl_overrides_json_size),
        "Failed to parse library overrides");
    return table_ref(table);
}

Result<const std::vector<LibraryPatches>*> library_patches() {
    static const Result<std::vector<LibraryPatches>> table =
        parse_table<std::vector<LibraryPatches>>(
            embedded(resources::library_patches_json, resources::library_patches_json_size),
            "Failed to parse library patches");
    return table_ref(table);
}

Result<const LwjglVersionMatches*> lwjgl_version_matches() {
    static const Result<LwjglVersionMatches> table = parse_table<LwjglVersionMatches>(
        embedded(resources::lwjgl_version_matches_json, resources::lwjgl_version_matches_json_size),
        "Failed to parse lwjgl version matches");
    return table_ref(table);
}

Result<std::vector<Library>> with_mojang_patches(const std::vector<Library>& libraries) {
    const auto* patches = TRY(library_patches());
    auto log = shared::logs::get(LOG_TARGET);
    std::vector<Library> out;
    out.reserve(libraries.size());
    for (const Library& original : libraries) {
        // Works on a copy, since the caller's list must stay unchanged.
        Library lib = original;
        for (const LibraryPatches& patch : *patches) {
            // Each patch sees the library as the earlier ones left it.
            if (!patch.match.contains(lib.get_full_name())) continue;
            if (patch.override_patch) {
                log->info("Modifying library: {}", lib.get_full_name());
                const LibraryPatch& o = *patch.override_patch;
                // Each part is replaced whole, not merged: a patch whose `natives` has one key
                // drops all the library's other keys, and a present but empty `rules` clears the
                // old rules.
                if (o.downloads) lib.downloads = o.downloads;
                if (o.natives) lib.natives = o.natives;
                if (o.rules) lib.rules = o.rules;
            }
            if (patch.additional_libraries) {
                log->info("Adding additional libraries for {}", lib.get_full_name());
                // These go straight to `out` while `lib` is still held back, which puts them in
                // front of it; with two matching patches, the first one's additions come first.
                // They are not patched themselves, because the outer loop walks the input list
                // only.
                out.insert(out.end(), patch.additional_libraries->begin(),
                           patch.additional_libraries->end());
            }
        }
        out.push_back(std::move(lib));
    }
    log->info("Processed {} libraries with mojang overrides", out.size());
    return out;
}

Result<std::vector<Library>> with_overrides(const std::vector<Library>& libraries,
                                            std::string_view version_id) {
    const auto* matches = TRY(lwjgl_version_matches());
    auto log = shared::logs::get(LOG_TARGET);
    auto found = matches->find(std::string(version_id));
    if (found == matches->end()) {
        log->info("No main lwjgl version found");
        std::vector<Library> out = TRY(with_mojang_patches(libraries));
        log->info("Processed {} libraries with overrides", out.size());
        return out;
    }
    // Refers into the static table, which is not modified after parsing, so the reference stays
    // valid.
    const std::string& lwjgl = found->second;
    log->info("Found main lwjgl version: {}", lwjgl);
    const auto* table = TRY(library_overrides());
    // Patching comes before the group filter, so additional libraries that a patch brought in are
    // dropped too when their group is an LWJGL one. The replacement set is appended after both
    // steps and is neither patched nor filtered.
    std::vector<Library> patched = TRY(with_mojang_patches(libraries));
    std::vector<Library> out;
    out.reserve(patched.size());
    for (Library& lib : patched)
        if (!table->lwjgl_group_ids.contains(lib.get_group_id())) out.push_back(std::move(lib));
    // The loop does not stop at a match: if several sets carry this version, all of them are
    // appended in table order.
    for (const Replacement& set : table->overrides) {
        if (set.version != lwjgl) continue;
        log->info("Adding override libraries for version {}", lwjgl);
        out.insert(out.end(), set.libraries.begin(), set.libraries.end());
    }
    log->info("Processed {} libraries with overrides", out.size());
    return out;
}

}  // namespace launcher::version::overrides
