// The built-in library tables: LWJGL replacement sets chosen by game version, and
// corrections of single libraries found by their full name.
//
// The tables are JSON texts built into the program; each is parsed once, on its
// first use, and read-only afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/json.hpp"
#include "shared/version/version_metadata.hpp"

namespace launcher::version::overrides {

using shared::Result;
using shared::Status;
using shared::version::version_metadata::Library;

// One complete LWJGL library set.
struct Replacement {
    std::string version;
    std::vector<Library> libraries;

    static constexpr auto fields = shared::record::table(
        "Replacement", shared::record::required("version", &Replacement::version),
        shared::record::required("libraries", &Replacement::libraries));
};

struct LibraryOverrides {
    std::unordered_set<std::string> lwjgl_group_ids;
    std::vector<Replacement> overrides;
};

// The parts of a library a patch replaces; absent parts stay as they are.
struct LibraryPatch {
    std::optional<shared::version::version_metadata::LibraryDownloads> downloads;
    std::optional<std::map<std::string, std::string>> natives;
    std::optional<std::vector<shared::version::version_metadata::Rule>> rules;

    static constexpr auto fields = shared::record::table(
        "LibraryPatch", shared::record::optional("downloads", &LibraryPatch::downloads),
        shared::record::optional("natives", &LibraryPatch::natives),
        shared::record::optional("rules", &LibraryPatch::rules));
};

struct LibraryPatches {
    std::unordered_set<std::string> match;  // full library names
    std::optional<LibraryPatch> override_patch;
    std::optional<std::vector<Library>> additional_libraries;
};

// Game version id -> LWJGL version.
using LwjglVersionMatches = std::unordered_map<std::string, std::string>;

[[nodiscard]] Status read_json(const shared::json::Value& v, LibraryOverrides& out);
[[nodiscard]] Status read_json(const shared::json::Value& v, LibraryPatches& out);

// The parsed tables. The built-in texts always parse (a test holds them to that);
// should one not, every call reports "Failed to parse ..." with the parser's error.
[[nodiscard]] Result<const LibraryOverrides*> library_overrides();
[[nodiscard]] Result<const std::vector<LibraryPatches>*> library_patches();
[[nodiscard]] Result<const LwjglVersionMatches*> lwjgl_version_matches();

// A new list with the patches applied in table order: a matched library may get
// parts replaced, and a patch's additional libraries go in front of it.
[[nodiscard]] Result<std::vector<Library>> with_mojang_patches(
    const std::vector<Library>& libraries);

// The patched list; for a game version with a known LWJGL version, without the
// metadata's own LWJGL libraries and followed by that version's complete set.
[[nodiscard]] Result<std::vector<Library>> with_overrides(const std::vector<Library>& libraries,
                                                          std::string_view version_id);

}  // namespace launcher::version::overrides
