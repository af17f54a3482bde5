#include "shared/generate/manifest.hpp"

#include <system_error>

#include "shared/files/files.hpp"
#include "shared/paths/paths.hpp"
#include "shared/utils/file_urls.hpp"

namespace shared::generate::manifest {

namespace fs = std::filesystem;
using version::version_manifest::MetadataInfo;
using version::version_manifest::VersionInfo;

Result<VersionInfo> get_version_info(
    const std::vector<version::version_metadata::VersionMetadata>& chain, const fs::path& base_dir,
    std::string_view name, const std::optional<std::string>& url_base,
    const std::map<std::string, fs::path>& overrides, std::stop_token stop) {
    const std::string base = url_base.value_or(std::string(EMPTY_URL_BASE));
    // The name becomes a file name below versions_extra: refused before anything is read.
    const std::string extra_rel =
        paths::get_rel_versions_extra_dir() + "/" + TRY(paths::get_rel_extra_metadata_path(name));

    std::vector<MetadataInfo> infos;
    infos.reserve(chain.size());
    for (const auto& metadata : chain) {
        const std::string rel =
            paths::get_rel_versions_dir() + "/" + TRY(paths::get_rel_metadata_path(metadata.id));
        const auto it = overrides.find(metadata.id);
        const fs::path local = it != overrides.end() ? it->second : base_dir / rel;
        std::string sha1 = TRY(files::hash_file(local, stop));
        infos.push_back(MetadataInfo{.id = metadata.id,
                                     .url = utils::url_from_rel_path(fs::path(rel), base),
                                     .sha1 = std::move(sha1)});
    }

    std::optional<std::string> extra_url;
    std::optional<std::string> extra_sha1;
    const fs::path extra_local = base_dir / extra_rel;
    std::error_code ec;
    if (fs::exists(fs::status(extra_local, ec))) {
        extra_sha1 = TRY(files::hash_file(extra_local, stop));
        extra_url = utils::url_from_rel_path(fs::path(extra_rel), base);
    }

    if (infos.empty()) return fail(Error::message("No child metadata"));
    MetadataInfo child = std::move(infos.back());
    infos.pop_back();
    return VersionInfo{
        .id = std::move(child.id),
        .url = std::move(child.url),
        .sha1 = std::move(child.sha1),
        .name = std::string(name),
        .inherits_from = std::move(infos),
        .extra_metadata_url = std::move(extra_url),
        .extra_metadata_sha1 = std::move(extra_sha1),
    };
}

}  // namespace shared::generate::manifest
