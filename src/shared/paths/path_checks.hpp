// The generic part of `paths`, which every layer may use: checks on path text from
// outside data, and directory creation.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/base/error.hpp"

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

// The same path, after its parent directory was created.
[[nodiscard]] Result<fs::path> parent_created(fs::path file);

// Creates a directory with its ancestors (mode 0777). Success when it stands as a
// directory afterwards, also when another thread has just made it.
[[nodiscard]] std::error_code create_dir_all(const fs::path& dir);

// The same as an error value: "Failed to create directory <dir>", with the cause.
[[nodiscard]] Status ensure_dir(const fs::path& dir);

}  // namespace shared::paths
