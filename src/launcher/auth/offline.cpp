/*
 * Turns a typed nickname into an account without contacting any service. The nickname itself
 * serves as the access token, and the user's id is computed from it when the user info is asked
 * for. Nothing is stored here, so the same nickname gives the same id each time.
 */
#include "launcher/auth/offline.hpp"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

#include "launcher/auth/auth_flow.hpp"

namespace launcher::auth::offline {

namespace {
// RFC 4122's name space for DNS names, 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
constexpr std::array<unsigned char, 16> NAMESPACE_DNS = {
    0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
}  // namespace

std::string offline_uuid(std::string_view name) {
    // Sized for the largest digest OpenSSL can produce; MD5 fills only the first 16 bytes, which
    // are all that is used below.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    // The name space must be hashed before the name: the order is part of the UUID's definition,
    // and swapping it would change every player's id.
    EVP_DigestUpdate(ctx, NAMESPACE_DNS.data(), NAMESPACE_DNS.size());
    EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestFinal_ex(ctx, digest.data(), &length);
    EVP_MD_CTX_free(ctx);

    // Only the high bits are replaced: 0xab in byte 6 becomes 0x3b, and 0xff in byte 8 becomes
    // 0xbf.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x30);  // version 3
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0f];
    }
    return out;
}

shared::Result<AuthStep> OfflineAuthProvider::authenticate(auth_flow::AuthMessageProvider& messages,
                                                           std::stop_token stop) {
    std::string nickname = TRY(messages.request_offline_nickname(std::move(stop)));
    return AuthStep::tokens(AuthResultData{std::move(nickname), std::nullopt});
}

shared::Result<AuthStep> OfflineAuthProvider::refresh(std::string, std::stop_token) {
    return AuthStep::needs_authentication();
}

shared::Result<AuthStep> OfflineAuthProvider::get_user_info(std::string_view access_token,
                                                            std::stop_token) {
    return AuthStep::user_info(UserInfo{offline_uuid(access_token), std::string(access_token)});
}

}  // namespace launcher::auth::offline
