// Where a version's metadata file lies, and reading it from disk.
#include "shared/base/file_io.hpp"
#include "shared/base/text.hpp"
#include "shared/paths/paths.hpp"
#include "shared/version/version_manifest.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::version::version_metadata {

// Pairs the path that read_local will open with the reference's URL and SHA-1. A refused id
// returns before an entry exists.
Result<files::CheckEntry> VersionMetadata::get_check_entry(
    const version_manifest::MetadataInfo& info, const fs::path& versions_dir) {
    fs::path path = TRY(paths::get_metadata_path(versions_dir, info.id));
    return files::CheckEntry{
        .url = info.url, .path = std::move(path), .hash = info.sha1, .algo = files::HashAlgo::sha1};
}

// Compares no digest: it parses whatever lies on disk, and a missing file is an error. Callers
// needing the referenced content go through read_or_download.
Result<VersionMetadata> VersionMetadata::read_local(const fs::path& versions_dir,
                                                    std::string_view id) {
    const fs::path path = TRY(paths::get_metadata_path(versions_dir, id));
    const std::string text = TRY(files::read_regular_file(path));
    // Tested ahead of the parser so that bad bytes are reported as an I/O error, not as a JSON
    // one.
    if (!text::is_valid_utf8(text))
        return fail(io_error(std::make_error_code(std::errc::illegal_byte_sequence),
                             "stream did not contain valid UTF-8"));
    // The parser refuses text that is not UTF-8.
    return json::from_str<VersionMetadata>(text);
}

}  // namespace shared::version::version_metadata
