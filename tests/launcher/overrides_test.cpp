// The built-in library tables and the library lists they produce.
#include <algorithm>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/resources.hpp"
#include "launcher/version/overrides.hpp"
#include "shared/base/json.hpp"
#include "support/fixtures.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::version::overrides;
using namespace shared::version::version_metadata;

namespace {

// Each log capture in these tests is built with this name, so the message counts below depend on
// it matching the target the override code logs under.
constexpr std::string_view OVERRIDES_TARGET = "launcher::version::overrides";

using test_support::mojang_version;

// A parse failure is recorded without stopping the test: the caller gets a default Library and its
// later comparisons fail as well. The error text is streamed only when the expectation fails, so
// error() is not asked of a good result.
Library library(std::string_view text) {
    auto r = shared::json::from_str<Library>(text);
    EXPECT_TRUE(r) << text << ": " << r.error().display();
    return r ? *r : Library{};
}

// Only the name is set and every other field keeps its default, which makes a library with nothing
// but its name for a patch to match on.
Library named(std::string name) {
    Library l;
    l.name = std::move(name);
    return l;
}

// Order and duplicates are kept, so comparing the result with a literal list checks positions as
// well as contents.
std::vector<std::string> library_names(const std::vector<Library>& libs) {
    std::vector<std::string> out;
    for (const auto& l : libs) out.push_back(l.name);
    return out;
}

// The version must be one the table holds, and the table must load, since the result is
// dereferenced directly. The reference points into the table that library_overrides() hands out,
// not into a copy, so callers must not treat it as their own data.
const Replacement& set_of(std::string_view version) {
    const auto* table = *library_overrides();
    auto it = std::find_if(table->overrides.begin(), table->overrides.end(),
                           [&](const Replacement& r) { return r.version == version; });
    EXPECT_NE(it, table->overrides.end()) << version;
    return *it;
}

// regex_match has to cover the whole string, so exactly 40 lowercase hex digits pass; 39 or 41
// digits, or an uppercase one, fail. The pattern is static so that it is compiled once, as this
// runs for every download of every set.
bool is_sha1(const std::string& s) {
    static const std::regex hex("[0-9a-f]{40}");
    return std::regex_match(s, hex);
}

}  // namespace

TEST(OverrideTables, ReplacementSetsHoldTheirLibraries) {
    auto table = library_overrides();
    ASSERT_TRUE(table) << table.error().debug();
    const auto& groups = (*table)->lwjgl_group_ids;
    EXPECT_EQ(groups, (std::unordered_set<std::string>{"org.lwjgl", "org.lwjgl.lwjgl",
                                                       "net.java.jinput", "net.java.jutils"}));
    // For each set, in table order: the number of libraries it lists and how many of them apply to
    // the build target. The second number holds for a Mac target; 3.3.3, for example, lists 72
    // libraries and 24 remain after the rules are applied.
    struct Row {
        const char* version;
        std::size_t all, on_mac;
    } rows[] = {
        {"3.3.3", 72, 24}, {"3.1.2", 48, 12}, {"3.3.2", 72, 24}, {"3.2.1", 48, 12},
        {"3.1.6", 48, 12}, {"3.2.2", 56, 14}, {"3.3.1", 63, 21}, {"2.9.4-nightly-20150209", 6, 6}};
    const auto& sets = (*table)->overrides;
    // This has to stop the test on a mismatch, because the loop uses the same index for both the
    // sets and the rows.
    ASSERT_EQ(sets.size(), std::size(rows));
    for (std::size_t i = 0; i < sets.size(); ++i) {
        SCOPED_TRACE(rows[i].version);
        EXPECT_EQ(sets[i].version, rows[i].version);
        EXPECT_EQ(sets[i].libraries.size(), rows[i].all);
        auto kept =
            std::count_if(sets[i].libraries.begin(), sets[i].libraries.end(),
                          [](const Library& l) { return l.applies_to_os(TARGET_OS, TARGET_ARCH); });
        EXPECT_EQ(static_cast<std::size_t>(kept), rows[i].on_mac);
        for (const Library& l : sets[i].libraries) {
            // A fatal check, because the next lines dereference downloads.
            ASSERT_TRUE(l.downloads) << l.name;
            // Either part may be absent, but not both: a library with neither would give nothing
            // to fetch. Each part that is present then has its hashes checked.
            EXPECT_TRUE(l.downloads->artifact || l.downloads->classifiers) << l.name;
            if (l.downloads->artifact) {
                EXPECT_TRUE(is_sha1(l.downloads->artifact->sha1)) << l.name;
            }
            if (l.downloads->classifiers) {
                for (const auto& [c, d] : *l.downloads->classifiers) {
                    EXPECT_TRUE(is_sha1(d.sha1)) << l.name << " " << c;
                }
            }
            EXPECT_TRUE(l.has_safe_paths()) << l.name;
        }
    }
    // The freetype natives of the newest set come from a patched artifact.
    auto freetype = library_names(set_of("3.3.3").libraries);
    EXPECT_NE(std::find(freetype.begin(), freetype.end(),
                        "org.lwjgl:lwjgl-freetype-natives-macos-patch:3.3.3"),
              freetype.end());
}

TEST(OverrideTables, VersionMatchesFormEightRunsNewestFirst) {
    auto matches = lwjgl_version_matches();
    ASSERT_TRUE(matches) << matches.error().debug();
    // The counts of the eight runs expected below add up to the same number: 33 + 39 + 73 + 186 +
    // 29 + 38 + 45 + 424 = 867.
    EXPECT_EQ((*matches)->size(), 867u);

    // Document order is only visible in the text itself.
    auto doc = shared::json::parse(std::string_view(
        reinterpret_cast<const char*>(launcher::resources::lwjgl_version_matches_json),
        launcher::resources::lwjgl_version_matches_json_size));
    ASSERT_TRUE(doc);
    // One unbroken stretch of game versions that share a library version, with the first and last
    // id in document order.
    struct Run {
        std::string version;
        std::size_t count = 0;
        std::string first, last;
        bool operator==(const Run&) const = default;
    };
    std::vector<Run> runs;
    for (const auto& [id, value] : *doc->object()) {
        // The value is dereferenced just below, so an entry that is not a string must end the test
        // here.
        ASSERT_NE(value.string(), nullptr) << id;
        // A new run opens when the library version differs from that of the entry before, and the
        // empty check must come first because back() needs an element. A version that returned
        // later in the document would open a second run and break the total of eight. The run
        // starts at count 0 since the increment below also counts its opening entry: 24w40a opens
        // 3.3.3 and makes it 1, and 24w14a closes it at 33.
        if (runs.empty() || runs.back().version != *value.string())
            runs.push_back(Run{*value.string(), 0, id, id});
        ++runs.back().count;
        runs.back().last = id;
    }
    std::vector<Run> expected = {
        {"3.3.3", 33, "24w40a", "24w14a"},
        {"3.3.2", 39, "24w14potato", "23w35a"},
        {"3.3.1", 73, "23w33a", "22w16a"},
        {"3.2.2", 186, "22w15a", "1.14.3-pre2"},
        {"3.2.1", 29, "1.14.3-pre1", "19w06a"},
        {"3.1.6", 38, "19w05a", "1.13-pre4"},
        {"3.1.2", 45, "1.13-pre3", "17w43a"},
        {"2.9.4-nightly-20150209", 424, "1.12.2", "rd-132211"},
    };
    ASSERT_EQ(runs.size(), expected.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].version, expected[i].version);
        EXPECT_EQ(runs[i].count, expected[i].count) << expected[i].version;
        EXPECT_EQ(runs[i].first, expected[i].first) << expected[i].version;
        EXPECT_EQ(runs[i].last, expected[i].last) << expected[i].version;
    }

    // Several of these ids lie on both sides of a change, such as 1.20.1 with 3.3.1 and 1.20.2
    // with 3.3.2, or 1.14 with 3.2.1 and 1.14.4 with 3.2.2. Others, such as 20w14infinite and 3D
    // Shareware v1.34, do not follow the usual numbering and can only be found as literal keys.
    std::pair<const char*, const char*> telling[] = {
        {"1.12.2", "2.9.4-nightly-20150209"},
        {"1.13", "3.1.6"},
        {"1.14", "3.2.1"},
        {"1.14.4", "3.2.2"},
        {"1.18.2", "3.2.2"},
        {"1.19", "3.3.1"},
        {"1.20.1", "3.3.1"},
        {"1.20.2", "3.3.2"},
        {"1.20.4", "3.3.2"},
        {"1.20.5", "3.3.3"},
        {"1.21.1", "3.3.3"},
        {"3D Shareware v1.34", "3.2.1"},
        {"20w14infinite", "3.2.2"},
        {"22w13oneblockatatime", "3.2.2"},
        {"23w13a_or_b", "3.3.1"},
        {"24w14potato", "3.3.2"},
        {"1.RV-Pre1", "2.9.4-nightly-20150209"},
    };
    for (auto [id, lwjgl] : telling) {
        auto it = (*matches)->find(id);
        ASSERT_NE(it, (*matches)->end()) << id;
        EXPECT_EQ(it->second, lwjgl) << id;
    }
    // Keys are whole ids. A snapshot above the newest entry, 24w40a, has no match, and neither
    // does a known version with a suffix.
    EXPECT_FALSE((*matches)->contains("24w41a"));
    EXPECT_FALSE((*matches)->contains("1.20.1-fabric"));
}

TEST(OverrideTables, PatchesInTableOrder) {
    auto patches = library_patches();
    ASSERT_TRUE(patches) << patches.error().debug();
    // Fatal, as the lines below address the patches by position.
    ASSERT_EQ((*patches)->size(), 3u);
    EXPECT_EQ((*patches)->at(1).match.size(), 7u);
    // The first patch has no override part and so can only add libraries, while the third adds
    // none. The middle one is the patch with seven names to match.
    EXPECT_FALSE((*patches)->at(0).override_patch);
    EXPECT_FALSE((*patches)->at(2).additional_libraries);
}

// The first use may come from several threads at once; all see the same table.
TEST(OverrideTables, ConcurrentFirstUseParsesOnce) {
    // Each thread writes only its own slot and the vector is not resized while they run, so no
    // lock is needed. A slot stays null if that thread's load failed.
    std::vector<const LibraryOverrides*> seen(8, nullptr);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it while threads are running; the
    // vector is captured by reference so that the results reach the test.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] {
            auto t = library_overrides();
            if (t) seen[i] = *t;
        });
    // All threads must be joined before the slots are read, and before the thread objects are
    // destroyed.
    for (auto& t : threads) t.join();
    for (const auto* p : seen) {
        EXPECT_NE(p, nullptr);
        // Pointers are compared, not contents: equal tables parsed separately would still fail
        // here.
        EXPECT_EQ(p, seen[0]);
    }
}

TEST(OverrideTables, MistypedRecordsNameTheirRecord) {
    // Each row carries its own reader because the type to parse differs. The lambdas capture
    // nothing, so they convert to plain function pointers.
    struct Case {
        const char* text;
        std::string (*read)(std::string_view);
        const char* record;
    } cases[] = {
        {R"([1])",
         [](std::string_view t) {
             return shared::json::from_str<LibraryOverrides>(t).error().display();
         },
         "struct LibraryOverrides"},
        {R"({"lwjgl_group_ids": [], "overrides": [7]})",
         [](std::string_view t) {
             return shared::json::from_str<LibraryOverrides>(t).error().display();
         },
         "struct Replacement"},
        {R"(["x"])",
         [](std::string_view t) {
             return shared::json::from_str<std::vector<LibraryPatches>>(t).error().display();
         },
         "struct LibraryPatches"},
        {R"([{"match": ["a:b:1"], "override": 3}])",
         [](std::string_view t) {
             return shared::json::from_str<std::vector<LibraryPatches>>(t).error().display();
         },
         "struct LibraryPatch"},
    };
    for (const auto& c : cases) {
        std::string text = c.read(c.text);
        // The error must name the innermost record being read. With "overrides": [7] the outer
        // object is well formed, so the name expected is Replacement and not LibraryOverrides.
        // Only this part of the message is fixed; the rest of its wording is free.
        EXPECT_NE(text.find(c.record), std::string::npos) << c.text << ": " << text;
    }
    // A set without the key that holds it together is refused.
    auto missing = shared::json::from_str<LibraryOverrides>(R"({"overrides": []})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("lwjgl_group_ids"), std::string::npos);
}

TEST(WithOverrides, GameVersionGetsItsLwjglSet) {
    struct Case {
        const char* version;
        const char* lwjgl;
        // The groups this version's own libraries are expected to lose. The 1.12.2 row names
        // three, where the newer versions name just org.lwjgl.
        std::vector<std::string> dropped_groups;
    } cases[] = {
        {"1.20.1", "3.3.1", {"org.lwjgl"}},
        {"1.12.2",
         "2.9.4-nightly-20150209",
         {"org.lwjgl.lwjgl", "net.java.jinput", "net.java.jutils"}},
        {"1.21.1", "3.3.3", {"org.lwjgl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const VersionMetadata meta = mojang_version(c.version);
        // Created anew for each row and before the call, so the counts of one version do not run
        // into the next.
        net_test::LogCapture log{std::string(OVERRIDES_TARGET)};
        auto result = with_overrides(meta.libraries, meta.id);
        ASSERT_TRUE(result) << result.error().debug();
        // The expected list starts from the patched libraries rather than the raw ones, because
        // the result has to carry the patches as well as the new set.
        auto patched = with_mojang_patches(meta.libraries);
        ASSERT_TRUE(patched);

        std::vector<Library> expected;
        for (const Library& l : *patched) {
            const auto& drop = c.dropped_groups;
            if (std::find(drop.begin(), drop.end(), l.get_group_id()) == drop.end())
                expected.push_back(l);
        }
        // Guards against an empty test: at least one library must have been dropped, or the filter
        // above would prove nothing.
        ASSERT_LT(expected.size(), patched->size());
        const auto& set = set_of(c.lwjgl).libraries;
        // The whole set goes at the end in table order, without filtering by operating system. For
        // 1.20.1 that means all 63 libraries of 3.3.1, of which 21 apply to the build target.
        expected.insert(expected.end(), set.begin(), set.end());
        EXPECT_EQ(*result, expected);

        EXPECT_EQ(
            log.count(spdlog::level::info, fmt::format("Found main lwjgl version: {}", c.lwjgl)),
            1u);
        EXPECT_EQ(log.count(spdlog::level::info,
                            fmt::format("Adding override libraries for version {}", c.lwjgl)),
                  1u);
        EXPECT_EQ(log.count(spdlog::level::info,
                            fmt::format("Processed {} libraries with overrides", result->size())),
                  1u);
    }
}

TEST(WithOverrides, LegacyVersionDropsThreeGroupsAndAppendsSix) {
    const VersionMetadata meta = mojang_version("1.12.2");
    auto result = with_overrides(meta.libraries, "1.12.2");
    ASSERT_TRUE(result);
    auto all = library_names(*result);
    // Takes the last six names, the size of the 2.9.4-nightly-20150209 set; the list must hold at
    // least that many.
    std::vector<std::string> tail(all.end() - 6, all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "net.java.jinput:jinput-platform:2.0.5", "net.java.jinput:jinput:2.0.5",
                        "net.java.jutils:jutils:1.0.0",
                        "org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209",
                        "org.lwjgl.lwjgl:lwjgl:2.9.4-nightly-20150209",
                        "org.lwjgl.lwjgl:lwjgl_util:2.9.4-nightly-20150209"}));
    // Everything before the tail must be free of the three groups, which shows that the old
    // entries were replaced and not left beside the new ones.
    for (auto it = result->begin(); it != result->end() - 6; ++it) {
        const std::string g = it->get_group_id();
        EXPECT_TRUE(g != "org.lwjgl.lwjgl" && g != "net.java.jinput" && g != "net.java.jutils")
            << it->name;
    }
}

TEST(WithOverrides, UnknownVersionKeepsEveryLibraryPatched) {
    VersionMetadata meta = mojang_version("1.20.1");
    // Each id contains or resembles a known version without being equal to one. The last has a
    // trailing space, so it shows that ids are neither trimmed nor searched for a version inside
    // them.
    for (const char* id : {"fabric-loader-0.15.0-1.20.1", "24w41a", "1.20.1 "}) {
        SCOPED_TRACE(id);
        net_test::LogCapture log{std::string(OVERRIDES_TARGET)};
        auto result = with_overrides(meta.libraries, id);
        ASSERT_TRUE(result);
        // With no match nothing is dropped and no set is appended, but the patches still apply.
        EXPECT_EQ(*result, *with_mojang_patches(meta.libraries));
        EXPECT_EQ(log.count(spdlog::level::info, "No main lwjgl version found"), 1u);
        EXPECT_EQ(log.count(spdlog::level::info, "Found main lwjgl version: 3.3.1"), 0u);
    }
    // The 1.1 bridge of the fixture is restricted to the two macOS systems.
    auto patched = *with_mojang_patches(meta.libraries);
    auto bridge = std::find_if(patched.begin(), patched.end(), [](const Library& l) {
        return l.name == "ca.weblite:java-objc-bridge:1.1";
    });
    ASSERT_NE(bridge, patched.end());
    std::vector<Rule> mac_only{{"allow", Os{"osx", std::nullopt}, std::nullopt},
                               {"allow", Os{"osx-arm64", std::nullopt}, std::nullopt}};
    // The whole list is compared, so the patch's rules must stand in place of the old ones rather
    // than be added to them.
    EXPECT_EQ(bridge->rules, mac_only);
}

TEST(WithOverrides, EmptyListAndRepeatedCalls) {
    auto unmatched = with_overrides({}, "not-a-version");
    ASSERT_TRUE(unmatched);
    EXPECT_TRUE(unmatched->empty());
    // A matching version gets its set even when there is nothing to replace, and the patches add
    // nothing because no library is there to match. The result is exactly the 3.3.1 set.
    auto matched = with_overrides({}, "1.19");
    ASSERT_TRUE(matched);
    EXPECT_EQ(*matched, set_of("3.3.1").libraries);

    const VersionMetadata meta = mojang_version("1.12.2");
    // A real copy, so that the last check can tell whether the calls changed their input.
    const std::vector<Library> before = meta.libraries;
    auto first = with_overrides(meta.libraries, meta.id);
    auto second = with_overrides(meta.libraries, meta.id);
    ASSERT_TRUE(first && second);
    // The second call must not see traces of the first, such as a set appended twice or a shared
    // table altered on the way.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(meta.libraries, before);
}

TEST(MojangPatches, MatchedLibrariesGetPartsAndCompanions) {
    const Library bridge10 = library(R"({"name": "ca.weblite:java-objc-bridge:1.0.0",
        "downloads": {"artifact": {"sha1": "0000000000000000000000000000000000000001",
                                   "url": "https://example.invalid/bridge.jar"}},
        "rules": [{"action": "allow", "os": {"name": "osx"}}]})");
    const Library speech = library(R"({"name": "com.mojang:text2speech:1.10.3",
        "natives": {"linux": "natives-linux"},
        "rules": [{"action": "allow", "os": {"name": "linux"}}]})");
    // It starts with a rule that forbids it everywhere, so the rules expected later can only come
    // from the patch.
    const Library bridge11 = library(R"({"name": "ca.weblite:java-objc-bridge:1.1",
        "rules": [{"action": "disallow"}]})");
    const Library plain = named("com.example:thing:1.0");
    // This shares its first three parts with a matched name but has a classifier as well. It must
    // pass through unchanged, which shows that the whole name is compared.
    const Library classified = named("ca.weblite:java-objc-bridge:1.0.0:natives-osx");

    net_test::LogCapture log{std::string(OVERRIDES_TARGET)};
    // Five libraries go in and seven come out, since two matches bring a companion each. A
    // companion is placed directly before the library that caused it: the bridge 1.0.0 moves from
    // index 1 to 2 and text2speech from 2 to 4.
    auto out = with_mojang_patches({plain, bridge10, speech, bridge11, classified});
    ASSERT_TRUE(out);
    EXPECT_EQ(library_names(*out),
              (std::vector<std::string>{
                  "com.example:thing:1.0", "ca.weblite:java-objc-bridge:1.1.0-mmachina.1",
                  "ca.weblite:java-objc-bridge:1.0.0", "com.mojang:text2speech:1.11.3",
                  "com.mojang:text2speech:1.10.3", "ca.weblite:java-objc-bridge:1.1",
                  "ca.weblite:java-objc-bridge:1.0.0:natives-osx"}));
    // A patch without override leaves its library alone; one with rules only changes
    // the rules.
    EXPECT_EQ((*out)[0], plain);
    EXPECT_EQ((*out)[2], bridge10);
    EXPECT_EQ((*out)[6], classified);
    // The first rule allows every system and the second takes Apple silicon out again. These
    // replace the original rule, which allowed only linux.
    const std::vector<Rule> not_arm{{"allow", std::nullopt, std::nullopt},
                                    {"disallow", Os{"osx-arm64", std::nullopt}, std::nullopt}};
    EXPECT_EQ((*out)[4].rules, not_arm);
    // The patch sets no natives, so those of the library have to survive the change of rules.
    EXPECT_EQ((*out)[4].natives, speech.natives);
    const std::vector<Rule> mac{{"allow", Os{"osx", std::nullopt}, std::nullopt},
                                {"allow", Os{"osx-arm64", std::nullopt}, std::nullopt}};
    EXPECT_EQ((*out)[5].rules, mac);
    // The companions apply to Apple silicon only.
    EXPECT_FALSE((*out)[1].applies_to_os(TARGET_OS, TARGET_ARCH));
    // System and architecture are given outright here, so this answer does not depend on the
    // build. The checks around it use the build target and expect one other than Apple silicon.
    EXPECT_TRUE((*out)[1].applies_to_os("osx", "arm64"));
    EXPECT_FALSE((*out)[3].applies_to_os(TARGET_OS, TARGET_ARCH));

    // The messages follow the parts of each patch: the 1.0.0 bridge only gains a companion,
    // text2speech is both modified and given one, and the 1.1 bridge is only modified.
    EXPECT_EQ(log.count(spdlog::level::info,
                        "Adding additional libraries for ca.weblite:java-objc-bridge:1.0.0"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Modifying library: com.mojang:text2speech:1.10.3"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::info,
                        "Adding additional libraries for com.mojang:text2speech:1.10.3"),
              1u);
    EXPECT_EQ(log.count(spdlog::level::info, "Modifying library: ca.weblite:java-objc-bridge:1.1"),
              1u);
    // The number reported is the size of the output, companions included, not the five libraries
    // passed in.
    EXPECT_EQ(log.count(spdlog::level::info, "Processed 7 libraries with mojang overrides"), 1u);
}
