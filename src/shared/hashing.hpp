// Incremental digests (SHA-1, SHA-256, SHA-512) as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shared/error.hpp"
#include "shared/json_fwd.hpp"

namespace shared::files {

// The digest algorithm of a file's hash. JSON: "sha1", "sha256", "sha512".
enum class HashAlgo { sha1, sha256, sha512 };

std::string_view to_string(HashAlgo a);
[[nodiscard]] Status read_json(const json::Value& v, HashAlgo& out);
json::Out to_json_value(HashAlgo a);

class Hasher {
  public:
    explicit Hasher(HashAlgo algo);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;

    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // Ends the digest; the hasher must not be updated afterwards.
    std::string hex_digest();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// The digest of a byte string.
std::string hash_bytes(std::string_view bytes, HashAlgo algo);

}  // namespace shared::files
