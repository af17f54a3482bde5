#include "shared/version/asset_metadata.hpp"

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/file_io.hpp"
#include "shared/paths.hpp"
#include "shared/runtime.hpp"

namespace shared::version::asset_metadata {

namespace fs = std::filesystem;

namespace {

// The hash becomes a directory name (its first two bytes) and a file name.
bool usable_hash(std::string_view h) {
    if (h.size() < 2) return false;
    // The third byte must start a character, or the prefix would cut one in half.
    if (h.size() > 2 && (static_cast<unsigned char>(h[2]) & 0xC0) == 0x80) return false;
    if (h.substr(0, 2) == "..") return false;
    if (h.find('\\') != std::string_view::npos) return false;
    return paths::is_plain_component(h);
}

}  // namespace

Result<std::vector<files::CheckEntry>> AssetsMetadata::get_check_entries(const fs::path& assets_dir,
                                                                         std::string_view base_url,
                                                                         bool check_hash) const {
    std::vector<files::CheckEntry> out;
    out.reserve(objects.size());
    const fs::path objects_dir = assets_dir / "objects";
    for (const auto& [name, object] : objects) {
        const std::string& h = object.hash;
        if (!usable_hash(h)) return fail(InvalidAssetHash{h});
        const std::string prefix = h.substr(0, 2);
        files::CheckEntry e;
        e.url = fmt::format("{}/{}/{}", base_url, prefix, h);
        e.path = objects_dir / prefix / h;
        if (check_hash) e.hash = h;
        e.algo = files::HashAlgo::sha1;
        out.push_back(std::move(e));
    }
    return out;
}

Result<AssetsMetadata> AssetsMetadata::read_local(const fs::path& assets_dir, std::string_view id) {
    TRY(paths::check_component(id));
    const fs::path indexes = assets_dir / "indexes";
    TRY(runtime::run_blocking([&]() -> Status {
        std::error_code ec;
        fs::create_directories(indexes, ec);
        // Made by another thread in the meantime: only a directory counts.
        if (ec && !fs::is_directory(indexes)) return fail(io_error(ec));
        return {};
    }));
    const fs::path file = indexes / (std::string(id) + ".json");
    std::string text = TRY(runtime::run_blocking([&] { return files::read_whole_file(file); }));
    return json::from_str<AssetsMetadata>(text);
}

Status read_json(const json::Value& v, ObjectData& out) {
    return json::Fields("ObjectData").required("hash", out.hash).read(v);
}

Status read_json(const json::Value& v, AssetsMetadata& out) {
    return json::Fields("AssetsMetadata").required("objects", out.objects).read(v);
}

std::string error_display(const InvalidAssetHash& e) {
    return fmt::format("Invalid asset object hash {:?}", e.hash);
}
std::string error_debug(const InvalidAssetHash& e) {
    return fmt::format("InvalidAssetHash({:?})", e.hash);
}

Result<AssetsMetadata> AssetsMetadata::read_or_download(const version_metadata::AssetIndex& index,
                                                        const fs::path& assets_dir,
                                                        std::stop_token stop) {
    fs::path path = TRY(paths::get_asset_index_path(assets_dir, index.id));
    files::CheckEntry entry{.url = index.url,
                            .path = std::move(path),
                            .hash = index.sha1,
                            .algo = files::HashAlgo::sha1};
    auto missing =
        TRY(files::get_download_entries({std::move(entry)}, progress::no_progress_bar(), stop));
    TRY(adaptive_download::download_files(std::move(missing), progress::no_progress_bar(), stop));
    return read_local(assets_dir, index.id);
}

}  // namespace shared::version::asset_metadata
