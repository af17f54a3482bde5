// The downloader's own failures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace shared::adaptive_download {

enum class AdaptiveDownloadError { ConnectionTimeout };
std::string error_display(AdaptiveDownloadError e);  // "Connection timed out"
std::string error_debug(AdaptiveDownloadError e);    // "ConnectionTimeout"

// No chunk of a body (or no response head) within its time limit.
struct StallTimeout {
    std::string url;
    std::chrono::milliseconds limit;
    bool head;  // waiting for the response head rather than a chunk
};
std::string error_display(const StallTimeout& e);
std::string error_debug(const StallTimeout& e);

// No response head on a new connection while the server's other connections
// answered many requests: the server accepts more connections than it serves, and
// this one waits for a place that may take seconds to free.
struct Unanswered {
    std::string url;
    std::chrono::milliseconds waited;
};
std::string error_display(const Unanswered& e);
std::string error_debug(const Unanswered& e);

// A fetched file whose digest is not the expected one; the target was not touched.
struct HashMismatch {
    std::filesystem::path path;
    std::string expected;
    std::string computed;
};
std::string error_display(const HashMismatch& e);
std::string error_debug(const HashMismatch& e);

// A body of another size than the entry's; past the size the transfer is stopped
// (`received` is then what had arrived). The target was not touched.
struct SizeMismatch {
    std::filesystem::path path;
    std::uint64_t expected;
    std::uint64_t received;
};
std::string error_display(const SizeMismatch& e);
std::string error_debug(const SizeMismatch& e);

// A transfer slower than the minimum rate over a whole window: a server that
// trickles a byte now and then is a stall too.
struct SlowTransfer {
    std::string url;
    std::uint64_t min_bytes_per_second;
    std::chrono::milliseconds window;
};
std::string error_display(const SlowTransfer& e);
std::string error_debug(const SlowTransfer& e);

// An answer that carries no file: anything but 200 (redirects that curl could not
// follow, 204, 304, ...). `url` is without user info and query.
struct UnexpectedStatus {
    std::string url;
    int status;
};
std::string error_display(const UnexpectedStatus& e);
std::string error_debug(const UnexpectedStatus& e);

// A path in the quoted debug form that the downloader's error texts use.
std::string quoted(const std::filesystem::path& p);

}  // namespace shared::adaptive_download
