// URLs of files served from a directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/base/error.hpp"

namespace shared::utils {

// `base_url` without trailing slashes, "/", and `rel_path` as lossy UTF-8 text with
// "\" turned into "/" and every byte that may not stand in a URL path (space, "%",
// "#", "?", non-ASCII, ...) percent-encoded.
std::string url_from_rel_path(const std::filesystem::path& rel_path, std::string_view base_url);

// The URL of `path` below `dir` served at `base_url`; "prefix not found" when `path`
// does not lie under `dir` (compared component by component).
[[nodiscard]] Result<std::string> url_from_path(const std::filesystem::path& path,
                                                const std::filesystem::path& dir,
                                                std::string_view base_url);

}  // namespace shared::utils
