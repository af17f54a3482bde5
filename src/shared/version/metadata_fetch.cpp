// Version metadata and asset indexes read after they were checked, and downloaded when
// missing or changed: the part of version metadata that stands on the downloader.
#include <filesystem>
#include <stop_token>
#include <utility>

#include "shared/adaptive_download/fetched_file.hpp"
#include "shared/paths/paths.hpp"
#include "shared/version/asset_metadata.hpp"
#include "shared/version/version_manifest.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::version::version_metadata {

Result<VersionMetadata> VersionMetadata::read_or_download(
    const version_manifest::MetadataInfo& info, const fs::path& versions_dir,
    std::stop_token stop) {
    // Fails on a refused id before the downloader is involved. The path is made from the same
    // directory and id that read_local uses below, so the file checked is the file read.
    files::CheckEntry entry = TRY(get_check_entry(info, versions_dir));
    // The reader captures this call's parameters by reference, so it may run only until this
    // function returns.
    return fetched_file::read_or_download(std::move(entry), std::move(stop),
                                          [&] { return read_local(versions_dir, info.id); });
}

}  // namespace shared::version::version_metadata

namespace shared::version::asset_metadata {

namespace fs = std::filesystem;

// Works like its VersionMetadata counterpart, but builds the check entry in place: the index's id
// decides the path, and its URL and SHA-1 say what must lie there.
Result<AssetsMetadata> AssetsMetadata::read_or_download(const version_metadata::AssetIndex& index,
                                                        const fs::path& assets_dir,
                                                        std::stop_token stop) {
    fs::path path = TRY(paths::get_asset_index_path(assets_dir, index.id));
    files::CheckEntry entry{.url = index.url,
                            .path = std::move(path),
                            .hash = index.sha1,
                            .algo = files::HashAlgo::sha1};
    // read_local gets the same directory and id as the entry's path; one must not change without
    // the other.
    return fetched_file::read_or_download(std::move(entry), std::move(stop),
                                          [&] { return read_local(assets_dir, index.id); });
}

}  // namespace shared::version::asset_metadata
