// SipHash-1-3 against values from an independent implementation, across the lengths
// where the last block changes shape.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "shared/base/siphash.hpp"

TEST(SipHash13, TextsHashAsTheirBytesFollowedByFF) {
    struct Case {
        std::string text;
        std::uint64_t with_ff;  // hash_text
        std::uint64_t bare;     // siphash13 of the bytes alone
    };
    const Case cases[] = {
        {"a", 0x719B50B9A4F0E9F3ULL, 0x407448D2B89B1813ULL},
        {"offline", 0x94457417FAA8B938ULL, 0x3B16D2A27B22A87AULL},  // 7 + 1: one whole block
        {"abcdefgh", 0x5CD7657FA7F96C16ULL, 0x3F7B849C0B8E35EAULL},
        {"microsoft", 0xC2CF222692C2DC7BULL, 0x6F27A9D554D34650ULL},
        {"abcdefghi", 0xC8EBC5EFCB27092DULL, 0xF89B34A3D11EB6E5ULL},
        {"elyby_id_secret", 0xC0FA0CEFDF788329ULL, 0x6AAB7FF395CE067AULL},
        {"telegram_http://127.0.0.1:1", 0x247FAF68632973B5ULL, 0x33C8A38FFA72C623ULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shared::siphash::hash_text(c.text), c.with_ff) << c.text;
        EXPECT_EQ(shared::siphash::siphash13(c.text), c.bare) << c.text;
    }
}
