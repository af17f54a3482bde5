// Where every file and directory of the launcher lives.
//
// Functions that return a directory create it (a failure is an error value); functions that return
// a file path create its parent. A version id or instance name must be one plain path component, or
// the function refuses it and creates nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/base/error.hpp"
// These come with the layout, as paths::...: the logs directory, the checks and the
// directory helpers.
#include "shared/paths/logs_dir.hpp"
#include "shared/paths/path_checks.hpp"

namespace shared::paths {

namespace fs = std::filesystem;

[[nodiscard]] Result<fs::path> get_java_dir(const fs::path& base);
[[nodiscard]] Result<fs::path> get_natives_dir(const fs::path& base, std::string_view id);
[[nodiscard]] Result<fs::path> get_instances_dir(const fs::path& base);
[[nodiscard]] Result<fs::path> get_instance_dir(const fs::path& base, std::string_view name);
[[nodiscard]] Result<fs::path> get_instance_meta_path(const fs::path& base, std::string_view name);
[[nodiscard]] Result<fs::path> get_minecraft_dir(const fs::path& base, std::string_view name);
[[nodiscard]] Result<fs::path> get_versions_dir(const fs::path& base);
[[nodiscard]] Result<fs::path> get_metadata_path(const fs::path& versions_dir, std::string_view id);
[[nodiscard]] Result<fs::path> get_client_jar_path(const fs::path& base, std::string_view id);
[[nodiscard]] Result<fs::path> get_versions_extra_dir(const fs::path& base);
[[nodiscard]] Result<fs::path> get_extra_metadata_path(const fs::path& versions_extra_dir,
                                                       std::string_view name);
[[nodiscard]] Result<fs::path> get_libraries_dir(const fs::path& base);
[[nodiscard]] Result<fs::path> get_authlib_injector_path(const fs::path& base);
[[nodiscard]] Result<fs::path> get_auth_data_path(const fs::path& base);
[[nodiscard]] Result<fs::path> get_local_instances_path(const fs::path& base);
[[nodiscard]] Result<fs::path> get_asset_index_path(const fs::path& assets_dir,
                                                    std::string_view id);

// Relative, "/"-separated; nothing is created.
[[nodiscard]] std::string get_rel_versions_dir();
[[nodiscard]] Result<std::string> get_rel_metadata_path(std::string_view id);
[[nodiscard]] Result<std::string> get_rel_minecraft_dir(std::string_view name);
[[nodiscard]] std::string get_rel_versions_extra_dir();
[[nodiscard]] Result<std::string> get_rel_extra_metadata_path(std::string_view name);

}  // namespace shared::paths
