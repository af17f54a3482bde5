// The launcher's extra metadata of a generated instance (versions_extra/<name>.json):
// its sign-in backend and heap size, the include groups made by hashing local
// directories, and the extra libraries a Forge-family installation produced.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/version/extra_version_metadata.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::generate::extra {

namespace fs = std::filesystem;

struct ExtraForgeLibsError {
    std::string stem;  // BadLibraryName: the file name without ".jar"
};
std::string error_display(const ExtraForgeLibsError& e);  // "Bad library name: {}"
std::string error_debug(const ExtraForgeLibsError& e);

struct IncludeRule {
    std::string path{};  // relative to the configuration's source_dir
    bool overwrite = false;
    bool delete_extra = false;
    bool recursive = false;
};

struct IncludeConfig {
    std::vector<IncludeRule> rules{};
    std::string source_dir{};        // the game directory whose files are offered
    std::string objects_url_base{};  // where the launcher directory's files are published
    std::optional<std::string> resources_url_base{};
};

struct GeneratedExtra {
    version::extra_version_metadata::ExtraVersionMetadata metadata;
    // Each rule's path -> the directory its files were read from.
    std::map<std::string, fs::path> include_dirs;
};

struct ExtraMetadataGenerator {
    std::string name{};
    std::vector<fs::path> extra_libs_paths{};
    std::optional<IncludeConfig> include_config{};
    std::optional<std::string> recommended_xmx{};
    std::optional<version::extra_version_metadata::AuthBackend> auth_backend{};

    // Builds the record and saves it to versions_extra/<name>.json under `base_dir`;
    // nothing is saved unless every step before succeeded.
    [[nodiscard]] Result<GeneratedExtra> generate(const fs::path& base_dir,
                                                  std::stop_token stop = {}) &&;
};

// Library records for the extra library files below `base_dir`'s libraries
// directory, with URLs under `objects_url_base`. Paths that are not regular ".jar"
// files are passed over (after hashing).
[[nodiscard]] Result<std::vector<version::version_metadata::Library>> get_extra_forge_libs(
    const std::vector<fs::path>& paths, const fs::path& base_dir,
    const std::string& objects_url_base, std::stop_token stop = {});

// The objects of every file under `dir` (or `dir` itself when it is a file), paths
// relative to `source_dir`, skipping what lies at or below `skip`.
[[nodiscard]] Result<std::vector<version::extra_version_metadata::Object>> get_objects(
    const fs::path& source_dir, const fs::path& dir, const std::string& objects_url_base,
    const std::string& name, const std::set<fs::path>& skip, std::stop_token stop = {});

}  // namespace shared::generate::extra
