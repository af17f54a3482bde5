// The Forge and NeoForge version documents: reading, the queries and the ordering.
#include <gtest/gtest.h>

#include "shared/http/http.hpp"
#include "shared/loader_generator/forge_metadata.hpp"
#include "support/fake_server.hpp"
#include "support/fixtures.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::loader_generator::forge;
using test_support::FakeServer;

namespace {

using test_support::fixture_text;

using Strings = std::vector<std::string>;

// Serves the three version documents from fixtures at the paths the fetch functions ask for. The
// tests pass the address with and without a trailing slash, so both forms have to work.
class ForgeDocuments : public ::testing::Test {
  protected:
    void SetUp() override {
        server.serve("/net/minecraftforge/forge/promotions_slim.json",
                     fixture_text("loaders/forge_promotions_slim.json"), "application/json");
        server.serve("/net/minecraftforge/forge/maven-metadata.json",
                     fixture_text("loaders/forge_maven_metadata.json"), "application/json");
        server.serve("/releases/net/neoforged/neoforge/maven-metadata.xml",
                     fixture_text("loaders/neoforge_maven_metadata.xml"), "application/xml");
        server.start();
    }
    FakeServer server;
};

}  // namespace

TEST_F(ForgeDocuments, PromotionsAreLookedUpByGameVersionAndKind) {
    // The document has a key beside `promos`, as the real one does.
    auto p = ForgePromotions::fetch(server.url("/"));
    ASSERT_TRUE(p) << p.error().debug();
    // Game version and kind together form the key, as in "1.20.1-latest". A game with just a
    // latest build has no recommended one, and 1.20 must not pick up the entries of 1.20.1.
    EXPECT_EQ(p->get_latest_version("1.20.1", "recommended"), "47.3.0");
    EXPECT_EQ(p->get_latest_version("1.20.1", "latest"), "47.4.0");
    EXPECT_EQ(p->get_latest_version("1.21.1", "recommended"), std::nullopt);
    EXPECT_EQ(p->get_latest_version("1.20", "recommended"), std::nullopt);
}

TEST_F(ForgeDocuments, ForgeVersionsAreMatchedInFullAndListedNewestFirst) {
    auto m = ForgeMavenMetadata::fetch(server.url(""));
    ASSERT_TRUE(m) << m.error().debug();
    struct Case {
        const char* game;
        const char* version;
        bool has;
    };
    // The version is compared whole: 47.2 is not found by way of 47.2.0. The form with the game
    // version repeated has to be spelled out here, and a version that already begins with the game
    // version is not found either.
    for (const Case& c :
         {Case{"1.20.1", "47.2.0", true}, Case{"1.20.1", "47.2", false},
          Case{"1.7.10", "10.13.4.1614", false}, Case{"1.7.10", "10.13.4.1614-1.7.10", true},
          Case{"1.7.10", "10.13.0.1150", true}, Case{"1.8", "11.14.4.1563", false},
          Case{"1.12.2", "1.12.2-14.23.5.2859", false}})
        EXPECT_EQ(m->has_version(c.game, c.version), c.has) << c.game << " " << c.version;

    // The results come without the leading game version, so "1.20.1-47.4.0" is returned as
    // "47.4.0". A repeated game version at the end stays.
    EXPECT_EQ(m->get_matching_versions("1.20.1"),
              (Strings{"47.4.0", "47.3.0", "47.2.0", "47.0.1"}));
    EXPECT_EQ(m->get_matching_versions("1.7.10"),
              (Strings{"10.13.4.1614-1.7.10", "10.13.4.1558-1.7.10", "10.13.0.1150"}));
    EXPECT_TRUE(m->get_matching_versions("1.16.5").empty());

    // An entry counts when it starts with the game version and a hyphen. "1.20.147" starts with
    // "1.20.1" but lacks the hyphen, and "1.20-1.0" belongs to 1.20.
    ForgeMavenMetadata odd{.versions = {{"1.20.1", {"1.20.1-47.0.1", "1.20-1.0", "1.20.147"}}}};
    EXPECT_EQ(odd.get_matching_versions("1.20.1"), Strings{"47.0.1"});
    EXPECT_TRUE(ForgeMavenMetadata{}.get_matching_versions("1.20.1").empty());
}

TEST_F(ForgeDocuments, NeoforgeBuildsBelongToTheGameVersionTheirFirstTwoNumbersName) {
    auto m = NeoforgeMavenMetadata::fetch(server.url("/"));
    ASSERT_TRUE(m) << m.error().debug();
    ASSERT_EQ(m->versions.size(), 13u);
    EXPECT_TRUE(m->has_version("21.0.167"));
    EXPECT_FALSE(m->has_version("21.0"));

    struct Case {
        const char* game;
        Strings expected;
    };
    // The leading 1 is dropped and the next two numbers are matched, with a missing third taken as
    // 0: 1.20.4 selects 20.4.x and 1.21 selects 21.0.x. Numbers after the third are ignored, as in
    // 1.20.4.7. A game version that does not yield these numbers gives an empty list, not an
    // error.
    const Case cases[] = {
        {"1.20.4", {"20.4.237", "20.4.80-beta", "20.4.3", "20.4.2-beta", "20.4.1"}},
        {"1.21", {"21.0.167", "21.0.9-beta", "21.0.10-beta"}},
        // 21.10.x and 21.11.x are builds of 1.21.10 and 1.21.11, not of 1.21.1.
        {"1.21.1", {"21.1.209", "21.1.1"}},
        {"1.21.10", {"21.10.5-beta"}},
        {"1.20.4.7", {"20.4.237", "20.4.80-beta", "20.4.3", "20.4.2-beta", "20.4.1"}},
        {"1.20.1", {}},
        {"1", {}},
        {"24w14a", {}},
        {"1..4", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(m->get_matching_versions(c.game), c.expected) << c.game;

    // The result is the document order reversed, not a sorted list: 20.1.5 is listed first and
    // comes out last. 20.10.2 is dropped, because its second number is 10 and not 1.
    NeoforgeMavenMetadata tens{.versions = {"20.1.5", "20.10.2", "20.1-rc1", "20.1"}};
    EXPECT_EQ(tens.get_matching_versions("1.20.1"), (Strings{"20.1", "20.1-rc1", "20.1.5"}));
    // Since the list is not sorted by number, newest_version compares the entries itself.
    EXPECT_EQ(newest_version(m->get_matching_versions("1.21")), "21.0.167");
}

TEST(ForgeVersionOrder, NumbersCompareAsNumbersAndLettersCarryNoWeight) {
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering order;
    };
    // The key is the run of numbers in the text, so "1.7.10-pre4" reads as 1, 7, 10, 4 and "beta"
    // has none, like an empty string. 4294967295 still counts, but 99999999999 doesn't fit in 32
    // bits and is left out, which makes "1.99999999999" equal to "1". If one key is the start of
    // the other, the shorter is less.
    const Case cases[] = {
        {"21.0.10", "21.0.9", std::strong_ordering::greater},
        {"20.4.80-beta", "20.4.80", std::strong_ordering::equal},
        {"21.0.1", "21.0.1.5", std::strong_ordering::less},
        {"1.7.10-pre4", "1.7.10.4", std::strong_ordering::equal},
        {"1.99999999999", "1", std::strong_ordering::equal},
        {"1.4294967295", "1.4294967294", std::strong_ordering::greater},
        {"beta", "", std::strong_ordering::equal},
        {"47.10.0", "47.9.99", std::strong_ordering::greater},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_loader_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Putting 0 on the left turns the expected order round, so each pair is also checked with
        // its sides swapped: greater must become less, and equal must stay equal.
        EXPECT_EQ(compare_loader_versions(c.b, c.a), 0 <=> (c.order <=> 0)) << c.b << " vs " << c.a;
    }
    // Of equal keys the last listed wins.
    EXPECT_EQ(newest_version({"20.4.80", "20.4.80-beta", "20.4.3"}), "20.4.80-beta");
    EXPECT_EQ(newest_version({"21.0.9", "21.0.10", "21.0.2"}), "21.0.10");
    EXPECT_EQ(newest_version({}), std::nullopt);
}

// Unknown keys are let through, but a missing or repeated promos and a build that is not a string
// are refused.
TEST(ForgeDocumentReading, BrokenDocumentsAreRefused) {
    EXPECT_TRUE(json::from_str<ForgePromotions>(R"({"promos": {}, "other": 1})"));
    auto missing = json::from_str<ForgePromotions>(R"({"homepage": "x"})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().debug().find("missing field `promos`"), std::string::npos);
    EXPECT_FALSE(json::from_str<ForgePromotions>(R"({"promos": {}, "promos": {}})"));
    EXPECT_FALSE(json::from_str<ForgePromotions>(R"({"promos": {"1.20.1-latest": 47}})"));
    auto not_object = json::from_str<ForgePromotions>("[]");
    ASSERT_FALSE(not_object);
    EXPECT_NE(not_object.error().debug().find("struct ForgePromotions"), std::string::npos)
        << not_object.error().debug();

    // In this document every key is a game version, so an empty object is valid. White space may
    // follow it, other text may not.
    EXPECT_TRUE(json::from_str<ForgeMavenMetadata>("{} \n"));
    EXPECT_FALSE(json::from_str<ForgeMavenMetadata>("{} x"));
    EXPECT_FALSE(json::from_str<ForgeMavenMetadata>(R"({"1.20.1": [1]})"));
}

TEST(ForgeDocumentReading, NeoforgeXmlIsReadByItsElementsAndNeverPullsInEntities) {
    // The root element's name and unknown siblings don't matter; the versioning, versions and
    // version levels below it do.
    auto renamed = parse_neoforge_metadata(
        "<project a='1'><versioning><versions><version>20.4.1</version><other/>"
        "<version>20.4.2</version></versions></versioning></project>");
    ASSERT_TRUE(renamed) << renamed.error().debug();
    EXPECT_EQ(renamed->versions, (Strings{"20.4.1", "20.4.2"}));

    // Each text breaks one thing: a missing level, no versions element, an empty one, the wrong
    // letter case, unclosed elements, or no document at all. An empty list is thus an error, not a
    // result with no builds.
    for (const char* bad :
         {"<metadata><versions><version>1</version></versions></metadata>",
          "<metadata><versioning></versioning></metadata>",
          "<metadata><versioning><versions></versions></versioning></metadata>",
          "<metadata><Versioning><versions><version>1</version></versions></Versioning></metadata>",
          "<metadata><versioning><versions><version>1</version>", ""})
        EXPECT_FALSE(parse_neoforge_metadata(bad)) << bad;

    // An external entity stays an unexpanded reference: no file is read into the list.
    test_support::TempDir dir;
    // The file exists and can be read, so an expanded entity would show up as SECRET in the
    // version list.
    test_support::write_file(dir.path() / "secret", "SECRET");
    const std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY x SYSTEM \"file://" +
                            (dir.path() / "secret").string() +
                            "\">]><m><versioning><versions><version>&x;</version>"
                            "<version>&lt;1&gt;</version></versions></versioning></m>";
    auto r = parse_neoforge_metadata(xxe);
    ASSERT_TRUE(r) << r.error().debug();
    // The predefined entities &lt; and &gt; are still decoded, so leaving &x; alone does not
    // switch off normal escapes.
    EXPECT_EQ(r->versions, (Strings{"&x;", "<1>"}));
}
