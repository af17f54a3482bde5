// Reading, writing and placing the launcher's extra metadata.
#include "shared/version/extra_version_metadata.hpp"

#include "shared/base/file_io.hpp"
#include "shared/paths/paths.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::version::extra_version_metadata {

// Serialises through the record's `fields` table; save() writes this text to disk unchanged.
std::string to_json_string(const ExtraVersionMetadata& x) {
    return json::dump_compact(json::to_json_value(x));
}

Result<std::optional<files::CheckEntry>> ExtraVersionMetadata::get_check_entry(
    const version_manifest::VersionInfo& info, const fs::path& versions_extra_dir) {
    // Both values are tested together, as both are dereferenced below. An entry with only one of
    // them counts as having no extra metadata: the call succeeds with an empty optional, which
    // callers must tell apart from a failure.
    if (!info.extra_metadata_url || !info.extra_metadata_sha1) return std::nullopt;
    // A refused name returns here, before any directory is created.
    const std::string rel = TRY(paths::get_rel_extra_metadata_path(info.get_name()));
    return files::CheckEntry{.url = *info.extra_metadata_url,
                             .path = TRY(paths::parent_created(versions_extra_dir / fs::path(rel))),
                             .hash = *info.extra_metadata_sha1,
                             .algo = files::HashAlgo::sha1};
}

Status ExtraVersionMetadata::save(const ExtraVersionMetadata& record,
                                  const fs::path& versions_extra_dir, std::string_view name) {
    // The path comes first, so a refused name returns its error with nothing written.
    const fs::path path = TRY(paths::get_extra_metadata_path(versions_extra_dir, name));
    return files::write_file_atomic(path, to_json_string(record));
}

}  // namespace shared::version::extra_version_metadata
