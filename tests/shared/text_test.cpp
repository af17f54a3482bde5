// Text helpers: case folding as a case-insensitive volume compares names, and lossy UTF-8
// decoding.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shared/base/text.hpp"

namespace {

using shared::text::fold_case;
using shared::text::same_folded;

TEST(FoldCase, LowerCasesLatinGreekAndCyrillicAndKeepsEverythingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"Foo", "foo"},
        {"MODS/Sodium-0.5.JAR", "mods/sodium-0.5.jar"},
        {"ÀÉÎÕÜÞ×ß", "àéîõüþ×ß"},  // the multiplication sign and sharp s stay
        {"ĀĲŁŇŊŸŽſ", "āĳłňŋÿžs"},
        {"İı", "İı"},  // no simple folding
        {"ẞẠỸ", "ßạỹ"},
        {"ΑΣΩΆΏς", "ασωάώσ"},
        {"Сборка Ёж ЀЏ", "сборка ёж ѐџ"},
        {"ѢҐӀӁӐԮ", "ѣґӏӂӑԯ"},
        {"µ", "μ"},
        {"中文 日本 123 _-.", "中文 日本 123 _-."},
        {std::string("A\xff\xc3") + "B", std::string("a\xff\xc3") + "b"},  // bytes kept
        {"ASSETS/Ünï/X.OGG", "assets/ünï/x.ogg"},  // ASCII on both sides of the rest
        {"ABC", "abc"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fold_case(in), out) << in;

    EXPECT_TRUE(same_folded("Сборка", "сБОРКА"));
    EXPECT_FALSE(same_folded("a", "b"));
    EXPECT_FALSE(same_folded("e", "é"));
}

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

}  // namespace
