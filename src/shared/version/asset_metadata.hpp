// The asset index: the game maker's list of the asset objects of a version, each a
// file named by the SHA-1 of its content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/json.hpp"
#include "shared/files/file_entries.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::version::asset_metadata {

struct ObjectData {
    std::string hash;  // as written in the index, not checked when read
    std::optional<std::uint64_t> size = std::nullopt;  // where the index gives a byte count

    // Read by hand, for `size`.
    static constexpr auto fields =
        record::table("ObjectData", record::required("hash", &ObjectData::hash));
};

// Where one object of an index is stored.
struct ObjectFile {
    std::string path;        // assets_dir/objects/prefix/hash, as native text
    std::size_t rel_at = 0;  // where "prefix/hash" starts in `path`
    const ObjectData* object = nullptr;

    std::string_view rel() const { return std::string_view(path).substr(rel_at); }
    // The check entry of the object, fetched from `base_url` "/" prefix "/" hash;
    // without `check_hash` a present file is trusted unhashed.
    [[nodiscard]] files::CheckEntry check_entry(std::string_view base_url, bool check_hash) const;
};

struct AssetsMetadata {
    std::unordered_map<std::string, ObjectData> objects;  // asset name -> object

    static constexpr auto fields =
        record::table("AssetsMetadata", record::required("objects", &AssetsMetadata::objects));

    // One check entry per object: `base_url` "/" prefix "/" hash, stored at
    // assets_dir/objects/prefix/hash, the prefix being the first two bytes of the hash.
    // Each entry carries the hash (SHA-1) and size, so a download is always checked;
    // without `check_hash` a present object is trusted unhashed. A hash that could not
    // name a file inside assets_dir/objects refuses the whole index. No I/O.
    [[nodiscard]] Result<std::vector<files::CheckEntry>> get_check_entries(
        const std::filesystem::path& assets_dir, std::string_view base_url, bool check_hash) const;
    // Where each object is stored, in the order of get_check_entries, refusing the index
    // as it does; no entry is built, so the objects already in place can be looked for
    // first (the entries' paths and URLs are most of what thousands of them cost).
    [[nodiscard]] Result<std::vector<ObjectFile>> get_object_files(
        const std::filesystem::path& assets_dir) const;

    // Reads assets_dir/indexes/<id>.json, creating assets_dir/indexes first. An id that
    // is not one plain path component is refused before anything is touched. Blocking;
    // the file work runs on the blocking pool.
    [[nodiscard]] static Result<AssetsMetadata> read_local(const std::filesystem::path& assets_dir,
                                                           std::string_view id);
    // Brings the index file up to date (downloading it when it is missing or its
    // SHA-1 differs), then reads it. Blocks the calling task.
    [[nodiscard]] static Result<AssetsMetadata> read_or_download(
        const version_metadata::AssetIndex& index, const std::filesystem::path& assets_dir,
        std::stop_token stop = {});
};

[[nodiscard]] Status read_json(const json::Value& v, ObjectData& out);

// An object hash that cannot be used as a directory and file name.
struct InvalidAssetHash {
    std::string hash;
};
std::string error_display(const InvalidAssetHash& e);
std::string error_debug(const InvalidAssetHash& e);

}  // namespace shared::version::asset_metadata
