// Text helpers: lossy UTF-8 decoding.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shared/text.hpp"

TEST(LossyUtf8, EachMaximalIllFormedSequenceBecomesOneReplacementCharacter) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"Сборка", "Сборка"},
        {"a\xFF"
         "b",
         "a\uFFFDb"},
        {"\xC3", "\uFFFD"},  // cut short at the end
        {"\xE2\x82"
         "x",
         "\uFFFDx"},                             // one replacement for the maximal prefix
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is not UTF-8
        {"\xF0\x9F\x8E\xAE", "\U0001F3AE"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},  // overlong
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shared::text::lossy_utf8(in), out);
}
