// Library names, paths, URLs and check entries.
#include <algorithm>

#include <gtest/gtest.h>

#include "shared/build_constants.hpp"
#include "shared/logs.hpp"
#include "shared/version/version_metadata.hpp"
#include "support/fixtures.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::version::version_metadata;
using files::CheckEntry;
using files::HashAlgo;

namespace {

// No test here creates this directory. Expected paths are built from it with fs::path's / operator
// and compared as values.
const fs::path LIBS = "/data/libraries";
// Platform argument for get_check_entries. Passing it limits natives to the one system, while
// std::nullopt in its place returns those of every key in the natives map. The expected values
// need TARGET_OS to match the "osx" key used in the documents.
const std::pair<std::string_view, std::string_view> MAC{TARGET_OS, TARGET_ARCH};

// A failed parse is recorded with EXPECT_TRUE, which does not end the test, so an empty Library is
// returned instead of dereferencing the error. The streamed r.error() is evaluated only when the
// check fails.
Library library(std::string_view json_text) {
    auto r = json::from_str<Library>(json_text);
    EXPECT_TRUE(r) << json_text << ": " << r.error().display();
    return r ? *r : Library{};
}

// Leaves everything except the name at its default, so results come from the name alone unless a
// test sets more fields.
Library named(std::string name) {
    Library l;
    l.name = std::move(name);
    return l;
}

using test_support::mojang_version;

// The returned reference points into m.libraries, so the metadata has to stay alive in a variable
// of the caller, as v1122 does. With duplicate names the first one is returned.
const Library& find(const VersionMetadata& m, std::string_view name) {
    auto it = std::find_if(m.libraries.begin(), m.libraries.end(),
                           [&](const Library& l) { return l.name == name; });
    EXPECT_NE(it, m.libraries.end()) << name;
    return *it;
}

// Every check entry of the libraries that apply on macOS/x86-64, as the instance sync
// asks for them.
std::vector<CheckEntry> sync_entries(const VersionMetadata& m) {
    std::vector<CheckEntry> out;
    for (const auto& lib : m.libraries) {
        // Libraries ruled out for the platform are dropped before their entries are asked for, so
        // the totals checked further down cover admitted libraries only.
        if (!lib.applies_to_os(TARGET_OS, TARGET_ARCH)) continue;
        for (auto& e : lib.get_check_entries(LIBS, MAC)) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace

TEST(LibraryNames, RepositoryPathsAndIdentityKeys) {
    struct Case {
        const char* name;
        // Expected path relative to the libraries directory, or nullopt when the name has fewer
        // than three parts. Only the group's dots become directories: "a:b.c:1.0@zip:x.y" keeps
        // "b.c" whole. A trailing "@jar" is cut off, but "@zip" in front of a classifier stays in
        // the version.
        std::optional<std::string> path;
        // The name with its version taken out, then the version.
        // "org.lwjgl:lwjgl:3.3.1:natives-macos" gives "org.lwjgl:lwjgl:natives-macos" and "3.3.1",
        // so two versions of one library share a key while different classifiers do not. Here
        // "@jar" stays part of the version. "g:a" still has a key, with no version, and "g" has
        // none.
        std::optional<std::pair<std::string, std::string>> key;
        std::string group;
    } cases[] = {
        {"org.lwjgl:lwjgl:3.3.1", "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar",
         std::pair{"org.lwjgl:lwjgl:", "3.3.1"}, "org.lwjgl"},
        {"org.lwjgl:lwjgl:3.3.1:natives-macos",
         "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-macos.jar",
         std::pair{"org.lwjgl:lwjgl:natives-macos", "3.3.1"}, "org.lwjgl"},
        {"a.b:c:1.0@jar", "a/b/c/1.0/c-1.0.jar", std::pair{"a.b:c:", "1.0@jar"}, "a.b"},
        {"a.b:c:1.0:", "a/b/c/1.0/c-1.0.jar", std::pair{"a.b:c:", "1.0"}, "a.b"},
        {"a:b.c:1.0@zip:x.y", "a/b.c/1.0@zip/b.c-1.0@zip-x.y.jar",
         std::pair{"a:b.c:x.y", "1.0@zip"}, "a"},
        {"g:a:v:c:x", "g/a/v/a-v-c.jar", std::pair{"g:a:c:x:", "v"}, "g"},
        {"g:a", std::nullopt, std::pair{"g:a", ""}, "g"},
        {"g", std::nullopt, std::nullopt, "g"},
    };
    for (const auto& c : cases) {
        Library l = named(c.name);
        EXPECT_EQ(l.get_path_from_name(), c.path) << c.name;
        EXPECT_EQ(l.get_name_and_version(), c.key) << c.name;
        EXPECT_EQ(l.get_group_id(), c.group) << c.name;
        EXPECT_EQ(l.get_full_name(), c.name);
    }
}

TEST(LibraryUrls, BaseAndSha1Urls) {
    const std::string base(build_constants::LIBRARIES_BASE_URL);
    // The expected URLs below are plain concatenations of base and path, which would run together
    // without this slash, so the test stops here if it is absent.
    ASSERT_TRUE(base.ends_with('/'));
    Library plain = named("org.ow2.asm:asm:9.7");
    EXPECT_EQ(plain.get_url(), base);
    EXPECT_EQ(plain.get_sha1_url(), base + "org/ow2/asm/asm/9.7/asm-9.7.jar.sha1");
    auto entries = plain.get_check_entries(LIBS, MAC);
    // A library with neither url nor sha1 still gets an entry: the address comes from the base URL
    // plus the name's path, and the hash stays nullopt.
    EXPECT_EQ(entries, (std::vector<CheckEntry>{{base + "org/ow2/asm/asm/9.7/asm-9.7.jar",
                                                 LIBS / "org/ow2/asm/asm/9.7/asm-9.7.jar",
                                                 std::nullopt, HashAlgo::sha1}}));

    Library no_slash = library(R"({"name": "net.fabricmc:intermediary:1.21.1",
        "url": "https://maven.fabricmc.net", "sha1": "abc"})");
    // get_url hands the text back as written. The slash between host and path is added only when
    // the full address is joined, as the next checks show.
    EXPECT_EQ(no_slash.get_url(), "https://maven.fabricmc.net");
    const std::string url =
        "https://maven.fabricmc.net/net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar";
    EXPECT_EQ(no_slash.get_sha1_url(), url + ".sha1");
    EXPECT_EQ(no_slash.get_check_entries(LIBS, MAC),
              (std::vector<CheckEntry>{
                  {url, LIBS / "net/fabricmc/intermediary/1.21.1/intermediary-1.21.1.jar", "abc",
                   HashAlgo::sha1}}));

    Library empty_url = named("g:a:1");
    empty_url.url = "";
    // A url that is set is used as it stands, with no fallback to the base URL, and joining still
    // puts a slash before the path.
    EXPECT_EQ(empty_url.get_url(), "");
    EXPECT_EQ(empty_url.get_sha1_url(), "/g/a/1/a-1.jar.sha1");
    // Two parts give no repository path, so there is nothing to build a checksum address from.
    EXPECT_FALSE(named("g:a").get_sha1_url());
}

TEST(LibraryPaths, ArtifactNativesAndMissingParts) {
    // The artifact's URL and digest win over the library's own.
    Library both = library(R"({"name": "g:a:1", "url": "https://other/", "sha1": "own",
        "downloads": {"artifact": {"sha1": "art", "url": "https://x/y/a-1.jar", "path": "elsewhere"}}})");
    // The location on disk follows from the name, and the artifact's own "path" value,
    // "elsewhere", has no influence on it.
    EXPECT_EQ(both.get_library_path(LIBS), LIBS / "g/a/1/a-1.jar");
    EXPECT_EQ(both.get_check_entries(LIBS, std::nullopt),
              (std::vector<CheckEntry>{
                  {"https://x/y/a-1.jar", LIBS / "g/a/1/a-1.jar", "art", HashAlgo::sha1}}));

    // Natives only: no jar, yet its natives entry.
    Library natives_only = library(R"({"name": "org.lwjgl:lwjgl:3.3.1",
        "natives": {"osx": "natives-macos", "linux": "natives-linux", "windows": "natives-windows"},
        "downloads": {"classifiers": {
            "natives-macos": {"sha1": "m", "url": "https://h/p/lwjgl-3.3.1-natives-macos.jar"},
            "natives-linux": {"sha1": "l", "url": "https://h/p/lwjgl-3.3.1-natives-linux.jar"},
            "natives-windows": {"sha1": "w", "url": "https://h/p/lwjgl-3.3.1-natives-windows.jar"},
            "javadoc": {"sha1": "j", "url": "https://h/p/javadoc.jar"}}}})");
    // Downloads that are present but lack an artifact mean there is no main jar, even though the
    // name alone would yield a path.
    EXPECT_FALSE(natives_only.get_library_path(LIBS));
    const fs::path mac_jar =
        LIBS / "org/lwjgl/lwjgl/3.3.1/natives-macos/lwjgl-3.3.1-natives-macos.jar";
    // The lookup goes from the system to a classifier and then to its download: "osx" gives
    // "natives-macos", whose URL ends in the file name. The classifier also becomes a directory
    // between version and file, which keeps it apart from the main jar.
    EXPECT_EQ(natives_only.get_os_native_path(LIBS, "osx", "x86_64"), mac_jar);
    // The plain "osx" key serves x86_64 but not arm64.
    EXPECT_FALSE(natives_only.get_os_native_path(LIBS, "osx", "arm64"));
    EXPECT_EQ(natives_only.get_check_entries(LIBS, MAC),
              (std::vector<CheckEntry>{
                  {"https://h/p/lwjgl-3.3.1-natives-macos.jar", mac_jar, "m", HashAlgo::sha1}}));
    auto every = natives_only.get_check_entries(LIBS, std::nullopt);
    EXPECT_EQ(every.size(), 3u);  // the javadoc classifier is named by no natives key
    std::vector<std::string> hashes;
    for (const auto& e : every) hashes.push_back(*e.hash);
    // Sorting keeps the check independent of the order in which the natives are returned.
    std::sort(hashes.begin(), hashes.end());
    EXPECT_EQ(hashes, (std::vector<std::string>{"l", "m", "w"}));

    // natives without downloads: only the main file.
    Library no_downloads = library(R"({"name": "g:a:1", "natives": {"osx": "natives-osx"}})");
    // Without downloads the main jar's address is derived from the name, but a native has no
    // download to take its address or file name from.
    EXPECT_EQ(no_downloads.get_check_entries(LIBS, std::nullopt).size(), 1u);
    EXPECT_FALSE(no_downloads.get_os_native_path(LIBS, "osx", "x86_64"));

    // A classifier named by natives but not downloadable gives nothing.
    Library missing = library(R"({"name": "g:a:1", "natives": {"osx": "natives-osx"},
        "downloads": {"classifiers": {"natives-linux": {"sha1": "l", "url": "https://h/l.jar"}}}})");
    // "natives-osx" is wanted but only "natives-linux" is offered, and the missing artifact rules
    // out a main jar too, so the list is empty.
    EXPECT_TRUE(missing.get_check_entries(LIBS, MAC).empty());
    EXPECT_FALSE(missing.get_os_native_path(LIBS, "osx", "x86_64"));

    shared::version::version_metadata::Download d{"s", "https://h/a/b/file.jar"};
    // The path is taken from the caller unchanged, while URL and digest come from the download.
    EXPECT_EQ(d.get_check_entry("/p/q"),
              (CheckEntry{"https://h/a/b/file.jar", "/p/q", "s", HashAlgo::sha1}));
    EXPECT_EQ(named("g:a:1").get_native_path(LIBS, "nat", d), LIBS / "g/a/1/nat/file.jar");
}

TEST(LibraryPaths, RealDocumentsForMacOs) {
    const std::string lib_host = "https://libraries.minecraft.net/";

    auto v1122 = mojang_version("1.12.2");
    // Disallowed on osx: the 2.9.4 nightly is dropped, the 2.9.2 one kept.
    EXPECT_FALSE(find(v1122, "org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209")
                     .applies_to_os(TARGET_OS, TARGET_ARCH));
    const Library& platform = find(v1122, "org.lwjgl.lwjgl:lwjgl-platform:2.9.2-nightly-20140822");
    EXPECT_TRUE(platform.applies_to_os(TARGET_OS, TARGET_ARCH));
    // This library has natives but no main jar, which is why exactly one entry is expected below.
    EXPECT_FALSE(platform.get_library_path(LIBS));
    const std::string rel =
        "org/lwjgl/lwjgl/lwjgl-platform/2.9.2-nightly-20140822/natives-osx/"
        "lwjgl-platform-2.9.2-nightly-20140822-natives-osx.jar";
    EXPECT_EQ(platform.get_os_native_path(LIBS, TARGET_OS, TARGET_ARCH), LIBS / rel);
    auto entries = platform.get_check_entries(LIBS, MAC);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, LIBS / rel);
    // Remote and local layouts differ: the URL has no "natives-osx" directory, whereas the path on
    // disk does.
    EXPECT_EQ(entries[0].url, lib_host +
                                  "org/lwjgl/lwjgl/lwjgl-platform/2.9.2-nightly-20140822/"
                                  "lwjgl-platform-2.9.2-nightly-20140822-natives-osx.jar");
    EXPECT_EQ(entries[0].hash, platform.downloads->classifiers->at("natives-osx").sha1);

    const Library& bridge = find(v1122, "ca.weblite:java-objc-bridge:1.0.0");
    auto bridge_entries = bridge.get_check_entries(LIBS, MAC);
    // Must hold before both elements are indexed. The main jar comes first and the native second.
    ASSERT_EQ(bridge_entries.size(), 2u);
    EXPECT_EQ(bridge_entries[0],
              (CheckEntry{lib_host + "ca/weblite/java-objc-bridge/1.0.0/java-objc-bridge-1.0.0.jar",
                          LIBS / "ca/weblite/java-objc-bridge/1.0.0/java-objc-bridge-1.0.0.jar",
                          "6ef160c3133a78de015830860197602ca1c855d3", HashAlgo::sha1, 40502}));
    EXPECT_EQ(
        bridge_entries[1],
        (CheckEntry{
            lib_host + "ca/weblite/java-objc-bridge/1.0.0/java-objc-bridge-1.0.0-natives-osx.jar",
            LIBS / "ca/weblite/java-objc-bridge/1.0.0/natives-osx/"
                   "java-objc-bridge-1.0.0-natives-osx.jar",
            "08befab4894d55875f33c3d300f4f71e6e828f64", HashAlgo::sha1, 5629}));
    // text2speech has no osx natives: only its jar.
    EXPECT_EQ(find(v1122, "com.mojang:text2speech:1.10.3").get_check_entries(LIBS, MAC).size(), 1u);

    // The twitch natives name "natives-windows-${arch}", used as written.
    auto v1710 = mojang_version("1.7.10");
    const Library& twitch = find(v1710, "tv.twitch:twitch-platform:5.16");
    EXPECT_EQ(
        twitch.get_os_native_path(LIBS, TARGET_OS, TARGET_ARCH),
        LIBS / "tv/twitch/twitch-platform/5.16/natives-osx/twitch-platform-5.16-natives-osx.jar");
    // The windows key exists, but no classifier carries the literal name with "${arch}" in it, so
    // the lookup finds nothing.
    EXPECT_FALSE(twitch.get_os_native_path(LIBS, "windows", "x86_64"));

    // Counts cross-checked with an independent evaluation of the same documents.
    struct Count {
        const char* version;
        std::size_t entries;
    } counts[] = {{"1.21.1", 63}, {"1.20.1", 58}, {"1.12.2", 37}, {"1.7.10", 32}};
    for (const auto& c : counts) {
        auto all = sync_entries(mojang_version(c.version));
        EXPECT_EQ(all.size(), c.entries) << c.version;
        for (const auto& e : all) {
            EXPECT_TRUE(e.hash) << e.url;
            EXPECT_TRUE(e.url.starts_with(lib_host)) << e.url;
            // rfind with position 0 tests for a prefix. The added slash matters: without it a
            // sibling such as "/data/libraries2" would match as well.
            EXPECT_EQ(e.path.string().rfind(LIBS.string() + "/", 0), 0u) << e.path;
        }
    }
}

TEST(LibraryPaths, HostileNamesYieldNoPathAndNoEntry) {
    // Has to exist before the first refused name, because its first captured warning is compared
    // at the end of the test.
    net_test::LogCapture log{"shared::version::version_metadata"};
    const shared::version::version_metadata::Download ok{"s", "https://h/x.jar"};
    // Covers dot segments, slashes inside a part, and empty parts. Dots in a group turn into
    // slashes, so "g..h" would hold an empty directory name and ".g" would become "/g". An
    // absolute right-hand side replaces the left one in fs::path's / operator, so such a path
    // would leave LIBS.
    const char* bad_names[] = {
        "g:..:1",   "g:a:..",         "..:a:1",        "g:a/../../..:1", "/abs:a:1", ".g:a:1",
        "g..h:a:1", "g:a:1:/../../x", "g:a:1:../../x", "g:a:",           "g::1",     "g:.:1",
    };
    for (const char* name : bad_names) {
        Library l = named(name);
        // Artifact, classifier and natives are all well formed, so the name alone can be the
        // reason for a refusal.
        l.downloads = LibraryDownloads{
            ok, std::map<std::string, shared::version::version_metadata::Download>{{"n", ok}}};
        l.natives = std::map<std::string, std::string>{{"osx", "n"}};
        EXPECT_FALSE(l.get_library_path(LIBS)) << name;
        EXPECT_FALSE(l.get_os_native_path(LIBS, "osx", "x86_64")) << name;
        EXPECT_FALSE(l.get_native_path(LIBS, "n", ok)) << name;
        EXPECT_TRUE(l.get_check_entries(LIBS, MAC).empty()) << name;
        EXPECT_TRUE(l.get_check_entries(LIBS, std::nullopt).empty()) << name;
    }
    // The explicit length of 6 keeps the embedded null character. Built from a plain C string, the
    // name would end at "g:a" and fail merely for lacking a version.
    Library nul = named(std::string("g:a\0:1", 6));
    EXPECT_FALSE(nul.get_library_path(LIBS));
    EXPECT_TRUE(nul.get_check_entries(LIBS, MAC).empty());

    // A hostile classifier or download file name spoils the whole library.
    const std::string bad_classifiers[] = {"/etc", "..", "../../x", "a//b",
                                           ".",    "",   "a/./b",   std::string("a\0b", 3)};
    for (const auto& classifier : bad_classifiers) {
        Library l = named("g:a:1");
        l.downloads = LibraryDownloads{
            ok,
            std::map<std::string, shared::version::version_metadata::Download>{{classifier, ok}}};
        // Filed under windows although the checks ask for macOS: a bad classifier of another
        // system is enough to refuse the library, including its well-formed main jar.
        l.natives = std::map<std::string, std::string>{{"windows", classifier}};
        EXPECT_FALSE(l.get_library_path(LIBS)) << classifier;
        EXPECT_TRUE(l.get_check_entries(LIBS, MAC).empty()) << classifier;
        // get_native_path checks the classifier it is given by itself, as this library has no
        // downloads or natives of its own.
        EXPECT_FALSE(named("g:a:1").get_native_path(LIBS, classifier, ok)) << classifier;
    }
    // The file name is whatever follows the last slash, so these yield "..", nothing and ".", and
    // the last one, having no slash, is taken whole.
    for (const char* url : {"https://h/..", "https://h/", "https://h/.", ".."}) {
        Library l = named("g:a:1");
        l.downloads = LibraryDownloads{
            std::nullopt,
            std::map<std::string, shared::version::version_metadata::Download>{{"n", {"s", url}}}};
        l.natives = std::map<std::string, std::string>{{"osx", "n"}};
        EXPECT_FALSE(l.get_os_native_path(LIBS, "osx", "x86_64")) << url;
        EXPECT_TRUE(l.get_check_entries(LIBS, std::nullopt).empty()) << url;
    }
    // A nested classifier stays inside and is allowed.
    EXPECT_EQ(named("g:a:1").get_native_path(LIBS, "natives/osx", ok),
              LIBS / "g/a/1/natives/osx/x.jar");

    auto warnings = log.texts(spdlog::level::warn);
    ASSERT_FALSE(warnings.empty());
    // This is the warning for the first element of bad_names, so reordering that list changes the
    // expected text.
    EXPECT_EQ(warnings.front(),
              "Skipping library \"g:..:1\": its name or natives would place files outside the "
              "libraries directory");
}
