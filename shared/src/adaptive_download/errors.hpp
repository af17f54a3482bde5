// The downloader's own failures.
#pragma once

#include <chrono>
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

// A fetched file whose digest is not the expected one; the target was not touched.
struct HashMismatch {
    std::filesystem::path path;
    std::string expected;
    std::string computed;
};
std::string error_display(const HashMismatch& e);
std::string error_debug(const HashMismatch& e);

// A path in the quoted debug form that the downloader's error texts use.
std::string quoted(const std::filesystem::path& p);

}  // namespace shared::adaptive_download
