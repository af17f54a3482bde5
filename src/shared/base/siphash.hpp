// SipHash-1-3, the keyed 64-bit hash that tells accounts of backends apart in the
// account list without showing their settings.
#pragma once

#include <cstdint>
#include <string_view>

namespace shared::siphash {

// SipHash-1-3 of `bytes` under the 128-bit key (k0, k1).
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// The hash of a text as a hasher that writes a string's bytes and then one 0xFF byte
// gives it, with both keys 0.
std::uint64_t hash_text(std::string_view text);

}  // namespace shared::siphash
