// Digest files that repositories serve beside an artifact (`<artifact>.sha1`): the
// digest in hex, often followed by the file name and a newline. Only the digest is
// kept, and an answer that holds none is an error rather than a file left unchecked.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/base/error.hpp"
#include "shared/http/http.hpp"

namespace shared::files {

// A digest file is 40 hex digits, perhaps with a file name after it: a longer answer
// is refused rather than held.
inline constexpr std::size_t MAX_DIGEST_FILE_BYTES = 512;

// Whether `s` is `length` lower-case hex digits, as a digest is written.
[[nodiscard]] bool is_hex_digest(std::string_view s, std::size_t length);

// The SHA-1 a digest file names: its first white-space separated word, lower-cased,
// when that is 40 hex digits.
[[nodiscard]] std::optional<std::string> read_sha1_text(std::string_view body);

// The settings of a client for digest files: `base` with its body cap lowered to
// MAX_DIGEST_FILE_BYTES.
[[nodiscard]] http::ClientSettings digest_client_settings(http::ClientSettings base = {});

// GETs the digest file at `url` and returns the SHA-1 it names. 400..599 is the
// client's status error; a body larger than the client's cap is its body error; a body
// that is not UTF-8 text or names no SHA-1 is an error that says so.
[[nodiscard]] Result<std::string> fetch_sha1(const http::Client& client, const std::string& url,
                                             std::stop_token stop = {});
// The same with a client of digest_client_settings().
[[nodiscard]] Result<std::string> fetch_sha1(const std::string& url, std::stop_token stop = {});

}  // namespace shared::files
