// The resolved version of one instance: its chain of version metadata read from the
// versions directory (root first), its extra metadata and its name. Everything the
// sync and the launch ask about a version comes from here.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/base/error.hpp"
#include "shared/files/files.hpp"
#include "shared/version/extra_version_metadata.hpp"
#include "shared/version/version_manifest.hpp"
#include "shared/version/version_metadata.hpp"

namespace launcher::version::complete_version_metadata {

namespace fs = std::filesystem;
using shared::Result;
using shared::version::extra_version_metadata::ExtraVersionMetadata;
using shared::version::version_manifest::VersionInfo;
using shared::version::version_metadata::Arguments;
using shared::version::version_metadata::AssetIndex;
using shared::version::version_metadata::Library;
using shared::version::version_metadata::VersionMetadata;

enum class VersionMetadataError { MissingAssetIndex, MissingClientDownload };
std::string error_display(VersionMetadataError e);
std::string error_debug(VersionMetadataError e);

struct CompleteVersionMetadata {
    std::string name;
    // Root first; the instance's own version last. Never empty once read.
    std::vector<VersionMetadata> versions;
    std::optional<ExtraVersionMetadata> extra;

    // Follows `inheritsFrom` from the entry's own version down to the root, reading
    // each file under <launcher_dir>/versions; reads the extra metadata when the
    // entry names both its URL and SHA-1. A chain that comes back to an id it has
    // already read is an error naming that id. Blocking.
    [[nodiscard]] static Result<CompleteVersionMetadata> read_local(const fs::path& launcher_dir,
                                                                    const VersionInfo& info);

    // Brings the entry's version files (parents first) and its extra metadata up to
    // date against the manifest's SHA-1 values, downloading what is missing or
    // differs, then reads them with read_local. The first failure is the result;
    // files fetched before it stay. Blocking.
    [[nodiscard]] static Result<CompleteVersionMetadata> read_or_download(
        const fs::path& launcher_dir, const VersionInfo& info, std::stop_token stop = {},
        const shared::adaptive_download::Settings& download = {});

    // The instance's own version id.
    const std::string& get_id() const;
    // The root's id; the natives directory is named after it.
    const std::string& get_parent_id() const;
    // The root's asset index.
    [[nodiscard]] Result<AssetIndex> get_asset_index() const;
    // The root's Java major version in decimal, "8" when it names none.
    std::string get_java_version() const;
    // The root's client download, stored as versions/<own id>/<own id>.jar.
    [[nodiscard]] Result<shared::files::CheckEntry> get_client_check_entry(
        const fs::path& launcher_dir) const;
    // The root's arguments with each later version's appended; a later version with
    // only legacy arguments starts over from its own.
    [[nodiscard]] Result<Arguments> get_arguments() const;
    // The instance's own version's main class.
    const std::string& get_main_class() const;
    // Each version's libraries with the built-in overrides, own version first, kept
    // for macOS on x86-64; of two versions of one library the first seen wins.
    [[nodiscard]] Result<std::vector<Library>> get_libraries_with_overrides() const;
};

}  // namespace launcher::version::complete_version_metadata
