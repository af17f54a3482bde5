// Fetching a packwiz pack's documents over HTTP, and the URLs they live at.
//
// A pack is addressed by the URL of its pack.toml; every other document by a path
// relative to the pack's base URL. Everything a pack host sends is untrusted: each
// document is capped in size and must be UTF-8 before it is read.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/http/http.hpp"
#include "shared/packwiz/model.hpp"

namespace shared::packwiz::fetch {

// The largest document a pack host may send; packwiz documents are a few KiB.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = std::size_t{16} << 20;
// Metafile requests in flight at once.
inline constexpr std::size_t METAFILE_WINDOW = 20;

// A document the launcher will not read.
struct DocumentError {
    enum class Kind { TooLarge, NotUtf8 };
    Kind kind;
    std::string url;  // without its query
};
std::string error_display(const DocumentError& e);
std::string error_debug(const DocumentError& e);

// The whole body of a GET; 400..599 is the client's status error.
[[nodiscard]] Result<std::string> fetch_bytes(const http::Client& client, const std::string& url,
                                              std::stop_token stop = {});
[[nodiscard]] Result<model::PackToml> fetch_pack(const http::Client& client, const std::string& url,
                                                 std::stop_token stop = {});

// The URL without its query, fragment and last path segment (nor that segment's '/').
[[nodiscard]] std::string pack_base_url(std::string_view url);
// `base` without trailing '/', one '/', `path` without leading '/': each piece of the
// path between '/' (or '\') percent-encoded, joined by '/'.
[[nodiscard]] std::string join_url(std::string_view base, std::string_view path);

// Every metafile of `paths` (relative to `base`), at most METAFILE_WINDOW requests
// at a time, as (path, metafile) pairs in the order the requests finished. The
// first failure ends it and aborts the requests still running. With `digests` (one
// (hex digest, algorithm) per path, as the index lists them) a metafile whose bytes
// have another digest is refused, so the index decides every mod's URL and hash.
[[nodiscard]] Result<std::vector<std::pair<std::string, model::Metafile>>> fetch_metafiles(
    const http::Client& client, const std::string& base, std::vector<std::string> paths,
    std::stop_token stop = {}, std::vector<std::pair<std::string, files::HashAlgo>> digests = {});

}  // namespace shared::packwiz::fetch
