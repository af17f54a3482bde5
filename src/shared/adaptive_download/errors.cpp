/*
 * Turns each failure of the downloader into two texts: error_display gives a sentence for people,
 * error_debug a struct-like form with the field names. The functions are overloads chosen by the
 * error's type, hold no state and only read the fields of the error they are given. Paths go
 * through quoted() in both forms, so they look the same everywhere.
 */
#include "shared/adaptive_download/errors.hpp"

#include <fmt/format.h>

namespace shared::adaptive_download {

std::string quoted(const std::filesystem::path& p) {
    // The debug format adds the quotes and escapes such characters as a newline or a quote, so an
    // odd file name cannot break up the message.
    return fmt::format("{:?}", p.string());
}

std::string error_display(AdaptiveDownloadError) {
    return "Connection timed out";
}
std::string error_debug(AdaptiveDownloadError) {
    return "ConnectionTimeout";
}

std::string error_display(const StallTimeout& e) {
    return fmt::format("no {} from {} within {} ms", e.head ? "response" : "data", e.url,
                       e.limit.count());
}
std::string error_debug(const StallTimeout& e) {
    // Doubled braces print as single ones; {:?} quotes the URL.
    return fmt::format("StallTimeout {{ url: {:?}, limit_ms: {}, head: {} }}", e.url,
                       e.limit.count(), e.head);
}

std::string error_display(const Unanswered& e) {
    return fmt::format("no response from {} on a new connection within {} ms", e.url,
                       e.waited.count());
}
std::string error_debug(const Unanswered& e) {
    return fmt::format("Unanswered {{ url: {:?}, waited_ms: {} }}", e.url, e.waited.count());
}

std::string error_display(const HashMismatch& e) {
    return fmt::format("Hash mismatch for {}: expected {}, computed {}", quoted(e.path), e.expected,
                       e.computed);
}
std::string error_debug(const HashMismatch& e) {
    // The path takes a plain {} because quoted() has already put it in quotes; {:?} would escape
    // it a second time.
    return fmt::format("HashMismatch {{ path: {}, expected: {:?}, computed: {:?} }}",
                       quoted(e.path), e.expected, e.computed);
}

std::string error_display(const SizeMismatch& e) {
    // A transfer past its size is stopped early, so `received` is no final size then and the text
    // says just "more". With 100 expected, 80 received prints the 80, while 130 prints "received
    // more".
    if (e.received > e.expected)
        return fmt::format("Size mismatch for {}: expected {} bytes, received more", quoted(e.path),
                           e.expected);
    return fmt::format("Size mismatch for {}: expected {} bytes, received {}", quoted(e.path),
                       e.expected, e.received);
}
std::string error_debug(const SizeMismatch& e) {
    return fmt::format("SizeMismatch {{ path: {}, expected: {}, received: {} }}", quoted(e.path),
                       e.expected, e.received);
}

std::string error_display(const SlowTransfer& e) {
    return fmt::format("less than {} bytes per second from {} over {} ms", e.min_bytes_per_second,
                       e.url, e.window.count());
}
std::string error_debug(const SlowTransfer& e) {
    return fmt::format("SlowTransfer {{ url: {:?}, min_bytes_per_second: {}, window_ms: {} }}",
                       e.url, e.min_bytes_per_second, e.window.count());
}

std::string error_display(const UnexpectedStatus& e) {
    return fmt::format("Unexpected HTTP status {} for url ({}): no file in the answer", e.status,
                       e.url);
}
std::string error_debug(const UnexpectedStatus& e) {
    return fmt::format("UnexpectedStatus {{ url: {:?}, status: {} }}", e.url, e.status);
}

}  // namespace shared::adaptive_download
