/*
 * Downloads a small text file that names a SHA-1 and reduces it to 40 lower-case hex digits.
 * fetch_sha1 tests the status, the size and the encoding in that order before read_sha1_text
 * parses the body, so each failure has its own error. The overload without a client builds one
 * with the lowered cap and passes it on.
 */
#include "shared/files/digest_file.hpp"

#include <algorithm>
#include <cctype>

#include "shared/base/text.hpp"

namespace shared::files {

bool is_hex_digest(std::string_view s, std::size_t length) {
    return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string> read_sha1_text(std::string_view body) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    const auto begin = std::find_if_not(body.begin(), body.end(), space);
    // For " AB12  lib.jar" the word is "AB12", folded to "ab12" and then refused for having 4
    // digits, not 40; a blank body gives an empty word, refused the same way.
    const auto end = std::find_if(begin, body.end(), space);
    std::string word(begin, end);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!is_hex_digest(word, 40)) return std::nullopt;
    return word;
}

http::ClientSettings digest_client_settings(http::ClientSettings base) {
    // Takes the smaller cap, so a base of 100 bytes stays 100 while 4096 becomes 512.
    base.max_body_bytes = std::min(base.max_body_bytes, MAX_DIGEST_FILE_BYTES);
    return base;
}

Result<std::string> fetch_sha1(const http::Client& client, const std::string& url,
                               std::stop_token stop) {
    const http::Response response = TRY(client.get(url, {}, std::move(stop)));
    TRY(response.error_for_status());
    const std::string_view body = response.body;
    // A client with a larger cap still never hands on more than a digest file holds.
    if (body.size() > MAX_DIGEST_FILE_BYTES)
        return fail("The digest at {} is larger than {} bytes", http::redacted_url(url),
                    MAX_DIGEST_FILE_BYTES);
    if (!text::is_valid_utf8(body))
        return fail("The digest at {} is not UTF-8 text", http::redacted_url(url));
    auto digest = read_sha1_text(body);
    if (!digest) return fail("The answer at {} is not a SHA-1 digest", http::redacted_url(url));
    return std::move(*digest);
}

Result<std::string> fetch_sha1(const std::string& url, std::stop_token stop) {
    const http::Client client = TRY(http::Client::build(digest_client_settings()));
    return fetch_sha1(client, url, std::move(stop));
}

}  // namespace shared::files
