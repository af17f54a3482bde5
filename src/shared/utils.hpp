// Small helpers that many parts lean on: the connection-error test, URLs for
// files served from a directory, and finding a game version in a manifest.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/version/version_manifest.hpp"

namespace shared::utils {

// True when `e` means the server could not be reached. An error made directly from
// an http::HttpError counts when the client saw a connect failure or status 523;
// any other error counts when its message or causes hold one of a fixed list of
// connection phrases (case-sensitive).
bool is_connect_error(const Error& e);

// `base_url` without trailing slashes, "/", and `rel_path` as lossy UTF-8 text with
// "\" turned into "/" and every byte that may not stand in a URL path (space, "%",
// "#", "?", non-ASCII, ...) percent-encoded.
std::string url_from_rel_path(const std::filesystem::path& rel_path, std::string_view base_url);

// The URL of `path` below `dir` served at `base_url`; "prefix not found" when `path`
// does not lie under `dir` (compared component by component).
[[nodiscard]] Result<std::string> url_from_path(const std::filesystem::path& path,
                                                const std::filesystem::path& dir,
                                                std::string_view base_url);

// A copy of the first entry whose id equals `id` byte for byte; none gives
// loader_generator::vanilla::VanillaGeneratorError::VersionNotFound.
[[nodiscard]] Result<version::version_manifest::VersionInfo> get_vanilla_version_info(
    const version::version_manifest::VersionManifest& manifest, std::string_view id);

}  // namespace shared::utils
