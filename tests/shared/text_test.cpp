// Case folding as a case-insensitive volume compares names.
#include <gtest/gtest.h>

#include "shared/text.hpp"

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
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fold_case(in), out) << in;

    EXPECT_TRUE(same_folded("Сборка", "сБОРКА"));
    EXPECT_FALSE(same_folded("a", "b"));
    EXPECT_FALSE(same_folded("e", "é"));
}

}  // namespace
