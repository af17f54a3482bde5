// Which file must exist with which content, and which must be fetched: the entries that
// version metadata builds and the downloads layer checks and fetches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.hpp"
#include "shared/base/json_fwd.hpp"

namespace shared::files {

// The digest algorithm of a file's hash. JSON: "sha1", "sha256", "sha512".
enum class HashAlgo { sha1, sha256, sha512 };

std::string_view to_string(HashAlgo a);
[[nodiscard]] Status read_json(const json::Value& v, HashAlgo& out);
json::Out to_json_value(HashAlgo a);

// A file that must exist at `path`; with `hash` (lower-case hex in `algo`) it must
// also have that content.
struct CheckEntry {
    std::string url;
    std::filesystem::path path;
    std::optional<std::string> hash;
    HashAlgo algo = HashAlgo::sha1;
    // The file's size where the metadata gives it; it checks the download only.
    std::optional<std::uint64_t> size = std::nullopt;
    // A regular file at `path` counts as in place without being hashed (thousands of
    // asset objects); `hash` then checks only what is downloaded.
    bool trust_present = false;

    bool operator==(const CheckEntry&) const = default;
};

// A file that must be fetched; with `hash` the download is verified before it
// replaces anything at `path`. With `size` (known from metadata) a body that grows
// past it is stopped, and one of another size is refused.
struct DownloadEntry {
    std::string url;
    std::filesystem::path path;
    std::optional<std::string> hash;
    HashAlgo algo = HashAlgo::sha1;
    std::optional<std::uint64_t> size = std::nullopt;

    bool operator==(const DownloadEntry&) const = default;
};

}  // namespace shared::files
