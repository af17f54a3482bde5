/*
 * Computes SHA digests with OpenSSL from data fed in pieces and returns them as lower-case hex.
 * The constructor starts a context, update adds bytes in order, and hex_digest ends the
 * computation, so a Hasher gives one digest and takes no data afterwards. hash_bytes runs that
 * sequence for data already in memory.
 */
#include "shared/files/hashing.hpp"

#include <stdexcept>

#include <openssl/evp.h>

namespace shared::files {

struct Hasher::Ctx {
    EVP_MD_CTX* md = nullptr;
    // Also runs when the Hasher constructor throws, as ctx_ is already built by then; freeing null
    // does nothing.
    ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {

// Fetched once: looking the algorithm up again for every digest takes the provider
// store's locks each time, which thousands of small files pay for.
const EVP_MD* digest_of(HashAlgo algo) {
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    static EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    const EVP_MD* md = algo == HashAlgo::sha1 ? sha1 : algo == HashAlgo::sha256 ? sha256 : sha512;
    if (md != nullptr) return md;
    return algo == HashAlgo::sha1     ? EVP_sha1()
           : algo == HashAlgo::sha256 ? EVP_sha256()
                                      : EVP_sha512();
}

}  // namespace

Hasher::Hasher(HashAlgo algo) : ctx_(std::make_unique<Ctx>()) {
    const EVP_MD* md = digest_of(algo);
    ctx_->md = EVP_MD_CTX_new();
    if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, md, nullptr) != 1)
        throw std::bad_alloc();  // only when the process is out of memory
}

// Defaulted here, where Ctx is complete, as destroying it through its owning pointer requires.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(const void* data, std::size_t size) {
    EVP_DigestUpdate(ctx_->md, data, size);
}

std::string Hasher::hex_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, out, &len);
    static constexpr char digits[] = "0123456789abcdef";
    // Two characters per byte: SHA-1's 20 bytes give 40, and a byte 0xa7 becomes "a7", high half
    // first.
    std::string hex(len * 2, '0');
    for (unsigned int i = 0; i < len; ++i) {
        hex[2 * i] = digits[out[i] >> 4];
        hex[2 * i + 1] = digits[out[i] & 0xf];
    }
    return hex;
}

std::string hash_bytes(std::string_view bytes, HashAlgo algo) {
    Hasher h(algo);
    h.update(bytes);
    return h.hex_digest();
}

}  // namespace shared::files
