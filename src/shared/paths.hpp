// Where every file and directory of the launcher lives.
//
// Functions that return a directory create it (a failure is an error value); functions that return
// a file path create its parent. A version id or instance name must be one plain path component, or
// the function refuses it and creates nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.hpp"

namespace shared::paths {

namespace fs = std::filesystem;

// The refusal of an id or a name that is not one plain path component.
struct InvalidPathComponent {
    std::string value;
};
std::string error_display(const InvalidPathComponent& e);
std::string error_debug(const InvalidPathComponent& e);

// The refusal of a relative path from outside data that would leave its root.
struct PathOutsideRoot {
    std::string value;
};
std::string error_display(const PathOutsideRoot& e);
std::string error_debug(const PathOutsideRoot& e);

// The longest file name the file systems we run on take.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
// The longest ending the layout puts after an id or a name (".json").
inline constexpr std::size_t LONGEST_NAME_ENDING = 5;
// The longest suffix a file gets while it is written: ".tmp", or the one-off
// ".<pid>-<n>.tmp" with a pid of up to 10 and a counter of up to 20 digits.
inline constexpr std::size_t LONGEST_TEMP_SUFFIX = 1 + 10 + 1 + 20 + 4;
// How long an id, a name or one segment of a relative path may be, so that the
// files made from it still fit while they are written.
inline constexpr std::size_t MAX_COMPONENT_BYTES =
    MAX_FILE_NAME_BYTES - LONGEST_NAME_ENDING - LONGEST_TEMP_SUFFIX;

// True when `value` is not empty, ".", "..", holds no "/" or NUL, and is no longer
// than MAX_COMPONENT_BYTES.
[[nodiscard]] bool is_plain_component(std::string_view value);
// The same, as a refusal that names the value.
[[nodiscard]] Status check_component(std::string_view value);

// The components of a "/"-separated relative path from outside data (an archive
// entry, a file path of a modpack), "." and empty pieces dropped. Refused: an
// absolute path, a ".." piece, a NUL, a piece longer than a file name, and a path
// with no piece left.
[[nodiscard]] Result<std::vector<std::string>> split_inside(std::string_view rel);
// `root` joined with such a path; the result lies below `root` as far as the
// text goes (links on the way are the caller's to refuse).
[[nodiscard]] Result<fs::path> join_inside(const fs::path& root, std::string_view rel);

// True when `rel` is a "/"-separated relative path whose every segment is a plain
// component: no leading "/", no empty segment ("a//b", "a/"), no "." or "..". The
// strict form, for paths the launcher builds itself from metadata (library and
// asset paths), where an odd piece means a hostile document.
[[nodiscard]] bool is_plain_relative(std::string_view rel);

// `path` relative to `dir`, compared component by component (empty components and
// "." after the first are ignored on both sides); none when `path` does not lie
// below `dir`, also when what follows `dir` climbs out of it with "..".
[[nodiscard]] std::optional<fs::path> relative_below(const fs::path& path, const fs::path& dir);

[[nodiscard]] Result<fs::path> get_java_dir(const fs::path& base);
[[nodiscard]] Result<fs::path> get_logs_dir(const fs::path& base);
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

// The same path, after its parent directory was created.
[[nodiscard]] Result<fs::path> parent_created(fs::path file);

// Creates a directory with its ancestors (mode 0777). Success when it stands as a
// directory afterwards, also when another thread has just made it.
[[nodiscard]] std::error_code create_dir_all(const fs::path& dir);

// The same as an error value: "Failed to create directory <dir>", with the cause.
[[nodiscard]] Status ensure_dir(const fs::path& dir);

}  // namespace shared::paths
