#include "shared/version/asset_metadata.hpp"

#include "shared/file_io.hpp"
#include "shared/paths.hpp"
#include "shared/runtime.hpp"

namespace shared::version::asset_metadata {

namespace fs = std::filesystem;

namespace {

// The hash becomes a directory name (its first two bytes) and a file name: the path
// "prefix/hash" below the objects directory, or none.
std::optional<std::string> object_rel_path(std::string_view h) {
    if (h.size() < 2) return std::nullopt;
    // The third byte must start a character, or the prefix would cut one in half.
    if (h.size() > 2 && (static_cast<unsigned char>(h[2]) & 0xC0) == 0x80) return std::nullopt;
    if (h.find('\\') != std::string_view::npos || !paths::is_plain_component(h))
        return std::nullopt;
    std::string rel = fmt::format("{}/{}", h.substr(0, 2), h);
    if (!paths::is_plain_relative(rel)) return std::nullopt;
    return rel;
}

}  // namespace

files::CheckEntry ObjectFile::check_entry(std::string_view base_url, bool check_hash) const {
    files::CheckEntry e;
    e.url = fmt::format("{}/{}", base_url, rel());
    e.path = fs::path(path);
    e.hash = object->hash;
    e.algo = files::HashAlgo::sha1;
    e.size = object->size;
    e.trust_present = !check_hash;
    return e;
}

Result<std::vector<ObjectFile>> AssetsMetadata::get_object_files(const fs::path& assets_dir) const {
    std::vector<ObjectFile> out;
    out.reserve(objects.size());
    // "objects/" and a relative path of two plain components: the text is the path,
    // parsed once, where joining piece by piece would parse it again at each step.
    const std::string objects_dir = (assets_dir / "objects").native() + "/";
    for (const auto& [name, object] : objects) {
        const auto rel = object_rel_path(object.hash);
        if (!rel) return fail(InvalidAssetHash{object.hash});
        out.push_back(ObjectFile{objects_dir + *rel, objects_dir.size(), &object});
    }
    return out;
}

Result<std::vector<files::CheckEntry>> AssetsMetadata::get_check_entries(const fs::path& assets_dir,
                                                                         std::string_view base_url,
                                                                         bool check_hash) const {
    const std::vector<ObjectFile> object_files = TRY(get_object_files(assets_dir));
    std::vector<files::CheckEntry> out;
    out.reserve(object_files.size());
    for (const ObjectFile& f : object_files) out.push_back(f.check_entry(base_url, check_hash));
    return out;
}

Result<AssetsMetadata> AssetsMetadata::read_local(const fs::path& assets_dir, std::string_view id) {
    // Refuses a bad id before anything is touched, then creates the indexes directory.
    const fs::path file =
        TRY(runtime::run_blocking([&] { return paths::get_asset_index_path(assets_dir, id); }));
    std::string text = TRY(runtime::run_blocking([&] { return files::read_regular_file(file); }));
    return json::from_str<AssetsMetadata>(text);
}

namespace {
constexpr auto OBJECT_DATA_FIELDS =
    json::table("ObjectData", json::required("hash", &ObjectData::hash));
constexpr auto ASSETS_METADATA_FIELDS =
    json::table("AssetsMetadata", json::required("objects", &AssetsMetadata::objects));
}  // namespace

Status read_json(const json::Value& v, ObjectData& out) {
    TRY(json::read_record(v, OBJECT_DATA_FIELDS, out));
    out.size = version_metadata::read_size_hint(v);
    return {};
}

Status read_json(const json::Value& v, AssetsMetadata& out) {
    return json::read_record(v, ASSETS_METADATA_FIELDS, out);
}

std::string error_display(const InvalidAssetHash& e) {
    return fmt::format("Invalid asset object hash {:?}", e.hash);
}
std::string error_debug(const InvalidAssetHash& e) {
    return fmt::format("InvalidAssetHash({:?})", e.hash);
}

}  // namespace shared::version::asset_metadata
