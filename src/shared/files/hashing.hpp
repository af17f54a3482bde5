// Incremental digests (SHA-1, SHA-256, SHA-512) as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shared/files/file_entries.hpp"

namespace shared::files {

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
