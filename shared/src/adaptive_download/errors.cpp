/*
 * Turns the downloader's failure types into a display text and a debug text; HashMismatch sends
 * its path through quoted() in both.
 */
#include "shared/adaptive_download/errors.hpp"

#include <fmt/format.h>

namespace shared::adaptive_download {

// The debug format adds the quotes and escapes what is inside: a path a"b comes out as "a\"b".
std::string quoted(const std::filesystem::path& p) {
    return fmt::format("{:?}", p.string());
}

std::string error_display(AdaptiveDownloadError) {
    return "Connection timed out";
}
std::string error_debug(AdaptiveDownloadError) {
    return "ConnectionTimeout";
}

// With head set and a limit of 30000 ms this reads "no response from <url> within 30000 ms".
std::string error_display(const StallTimeout& e) {
    return fmt::format("no {} from {} within {} ms", e.head ? "response" : "data", e.url,
                       e.limit.count());
}
std::string error_debug(const StallTimeout& e) {
    return fmt::format("StallTimeout {{ url: {:?}, limit_ms: {}, head: {} }}", e.url,
                       e.limit.count(), e.head);
}

std::string error_display(const HashMismatch& e) {
    return fmt::format("Hash mismatch for {}: expected {}, computed {}", quoted(e.path), e.expected,
                       e.computed);
}
std::string error_debug(const HashMismatch& e) {
    return fmt::format("HashMismatch {{ path: {}, expected: {:?}, computed: {:?} }}",
                       quoted(e.path), e.expected, e.computed);
}

}  // namespace shared::adaptive_download
