// Which files must exist with which content, and the machinery that checks them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json.hpp"

namespace shared::files {

// The digest algorithm of a file's hash. JSON: "sha1", "sha256", "sha512".
enum class HashAlgo { sha1, sha256, sha512 };

std::string_view to_string(HashAlgo a);
Status read_json(const json::Value& v, HashAlgo& out);
json::Out to_json_value(HashAlgo a);

// A file that must exist at `path`; with `hash` (lower-case hex in `algo`) it must
// also have that content.
struct CheckEntry {
    std::string url;
    std::filesystem::path path;
    std::optional<std::string> hash;
    HashAlgo algo = HashAlgo::sha1;

    bool operator==(const CheckEntry&) const = default;
};

// A file that must be fetched; with `hash` the download is verified before it
// replaces anything at `path`.
struct DownloadEntry {
    std::string url;
    std::filesystem::path path;
    std::optional<std::string> hash;
    HashAlgo algo = HashAlgo::sha1;

    bool operator==(const DownloadEntry&) const = default;
};

enum class CheckDownloadErrorKind { HashMissing };
struct CheckDownloadError {
    CheckDownloadErrorKind kind;
    std::filesystem::path path;
};
std::string error_display(const CheckDownloadError& e);
std::string error_debug(const CheckDownloadError& e);

}  // namespace shared::files
