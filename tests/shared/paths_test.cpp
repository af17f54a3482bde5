/*
 * Runs the path helpers against a real temporary directory and checks both the returned path and
 * what appears on disk. The layout getters join fixed directory names with a caller's name and
 * create the directories as they go, while the relative variants only compute a path. Names go
 * through a component check first, so a refused one must leave the disk untouched. The remaining
 * tests cover the rename of the old `modpacks` directory, creation failures, and the functions
 * that compare or join whole paths.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <optional>

#include "shared/paths/paths.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;

// Each test gets a fresh object and so its own temporary directory. The fixture never creates
// `base()`, and several tests depend on that: a directory found there was made by the call under
// test.
class PathsTest : public ::testing::Test {
  protected:
    test_support::TempDir tmp;
    fs::path base() const { return tmp.path() / "L"; }
};

// Getters that return a directory create it. Getters that return a file path create only the
// parent directory and leave the file to the caller.
TEST_F(PathsTest, LayoutFunctionsCreateWhatTheyName) {
    EXPECT_EQ(paths::get_java_dir(base()), base() / "java");
    EXPECT_TRUE(fs::is_directory(base() / "java"));
    EXPECT_EQ(*paths::get_natives_dir(base(), "1.20.1"), base() / "natives" / "1.20.1");
    EXPECT_TRUE(fs::is_directory(base() / "natives" / "1.20.1"));

    auto jar = *paths::get_client_jar_path(base(), "1.20.1");
    EXPECT_EQ(jar, base() / "versions" / "1.20.1" / "1.20.1.jar");
    EXPECT_TRUE(fs::is_directory(jar.parent_path()));
    EXPECT_FALSE(fs::exists(jar));

    auto meta = *paths::get_instance_meta_path(base(), "My pack");
    EXPECT_EQ(meta, base() / "instances" / "My pack" / "meta.json");
    EXPECT_TRUE(fs::is_directory(meta.parent_path()));
    EXPECT_FALSE(fs::exists(meta));

    // The id is used twice here, as directory and as file stem, so "x" gives `versions/x/x.json`.
    // The extra metadata below is flat: "P" gives `versions_extra/P.json`.
    EXPECT_EQ(*paths::get_metadata_path(*paths::get_versions_dir(base()), "x"),
              base() / "versions" / "x" / "x.json");
    EXPECT_EQ(*paths::get_extra_metadata_path(*paths::get_versions_extra_dir(base()), "P"),
              base() / "versions_extra" / "P.json");
    EXPECT_EQ(paths::get_authlib_injector_path(base()),
              base() / "libraries" / "authlib-injector.jar");
    EXPECT_EQ(*paths::get_asset_index_path(base() / "assets", "1.7.10"),
              base() / "assets" / "indexes" / "1.7.10.json");
    // Nothing made `assets` beforehand, so the index getter has to create missing parents as well.
    EXPECT_TRUE(fs::is_directory(base() / "assets" / "indexes"));
    // Idempotent.
    EXPECT_EQ(*paths::get_natives_dir(base(), "1.20.1"), base() / "natives" / "1.20.1");
}

TEST_F(PathsTest, RelativePathsCreateNothing) {
    EXPECT_EQ(paths::get_rel_versions_dir(), "versions");
    // This path is relative to the versions directory and has no `versions/` in front, unlike the
    // minecraft directory below, which starts at the launcher root with `instances/`.
    EXPECT_EQ(*paths::get_rel_metadata_path("1.20.1"), "1.20.1/1.20.1.json");
    EXPECT_EQ(*paths::get_rel_minecraft_dir("P"), "instances/P/minecraft");
    EXPECT_EQ(paths::get_rel_versions_extra_dir(), "versions_extra");
    EXPECT_EQ(*paths::get_rel_extra_metadata_path("P"), "P.json");
    EXPECT_FALSE(fs::exists(base()));
}

TEST_F(PathsTest, RefusesNamesThatAreNotOnePlainComponent) {
    // The explicit length 3 matters: built from a plain C string, "a\0b" would stop at the NUL and
    // become the valid name "a". A name of 253 bytes grows to 258 with ".json", past the usual
    // 255-byte limit for a file name.
    const std::string bad[] = {
        "", ".", "..", "a/b", "/etc", "../up", std::string("a\0b", 3), std::string(256, 'a'),
        // Fits a file name alone, but not once ".json" and a temporary suffix follow.
        std::string(253, 'a'), std::string(paths::MAX_COMPONENT_BYTES + 1, 'a')};
    // Each getter must do the check itself, so every one that takes a name is run against the
    // whole table.
    for (const auto& v : bad) {
        const fs::path vd = base() / "versions";
        EXPECT_FALSE(paths::get_natives_dir(base(), v)) << v;
        EXPECT_FALSE(paths::get_instance_dir(base(), v)) << v;
        EXPECT_FALSE(paths::get_instance_meta_path(base(), v)) << v;
        EXPECT_FALSE(paths::get_minecraft_dir(base(), v)) << v;
        EXPECT_FALSE(paths::get_metadata_path(vd, v)) << v;
        EXPECT_FALSE(paths::get_client_jar_path(base(), v)) << v;
        EXPECT_FALSE(paths::get_extra_metadata_path(vd, v)) << v;
        EXPECT_FALSE(paths::get_asset_index_path(base(), v)) << v;
        EXPECT_FALSE(paths::get_rel_metadata_path(v)) << v;
        EXPECT_FALSE(paths::get_rel_minecraft_dir(v)) << v;
        auto err = paths::get_rel_extra_metadata_path(v);
        // Fatal, because the next line reads the error, which only a failed result has.
        ASSERT_FALSE(err);
        EXPECT_NE(err.error().display().find("Invalid path component"), std::string::npos);
    }
    // The message quotes the refused value, so a user can see which name was at fault.
    EXPECT_NE(paths::check_component("../up").error().display().find("\"../up\""),
              std::string::npos);
    EXPECT_FALSE(fs::exists(base())) << "nothing is created for a refused value";
    // Names that merely look odd are plain components.
    for (std::string ok : {"...", ".hidden", "a..b", "Сборка 1", "x\\y"})
        EXPECT_TRUE(paths::check_component(ok)) << ok;
    // Together with the entry one byte longer in `bad`, this pins the limit from both sides.
    EXPECT_TRUE(paths::check_component(std::string(paths::MAX_COMPONENT_BYTES, 'a')));
}

TEST_F(PathsTest, LongestAcceptedIdStillFitsWhileItsFileIsWritten) {
    const std::string id(paths::MAX_COMPONENT_BYTES, 'v');
    auto path = paths::get_metadata_path(base() / "versions", id);
    ASSERT_TRUE(path) << path.error().display();
    // The downloader's one-off temporary name is the longest the launcher makes.
    const std::string longest_tmp =
        path->filename().string() + ".4294967295-18446744073709551615.tmp";
    // The temporary suffix takes 1 + 10 + 1 + 20 + 4 = 36 bytes and ".json" another 5, so
    // MAX_COMPONENT_BYTES must stay at least 41 below MAX_FILE_NAME_BYTES.
    EXPECT_LE(longest_tmp.size(), paths::MAX_FILE_NAME_BYTES);
    // A real write shows that the file system takes the name too, not just that the constants
    // agree.
    test_support::write_file(path->parent_path() / longest_tmp, "{}");
    EXPECT_TRUE(fs::exists(path->parent_path() / longest_tmp));
}

TEST(PlainRelative, EveryPieceMustBeAPlainComponent) {
    for (std::string ok : {"a/b.jar", "...x/.hidden/a..b", "org/lwjgl/x-1.jar"})
        EXPECT_TRUE(paths::is_plain_relative(ok)) << ok;
    // Stricter than join_inside: nothing is dropped, every odd piece refuses the path.
    const std::string bad[] = {"",
                               "/etc/passwd",
                               "a/../../x",
                               "..",
                               ".",
                               "./a",
                               "a/./b",
                               "a//b",
                               "a/",
                               std::string("a\0b", 3),
                               std::string(paths::MAX_COMPONENT_BYTES + 1, 'n')};
    for (const std::string& b : bad) EXPECT_FALSE(paths::is_plain_relative(b)) << b;
}

// An empty path means that both are the same directory; no value means that the path is not below
// it. "/out/ab/x" shares the text "/out/a" but not the component, and "/out/a/mods/../../x"
// resolves to "/out/x", so both are refused.
TEST_F(PathsTest, RelativeBelowComparesWholeComponentsAndNeverClimbs) {
    struct Case {
        const char* path;
        const char* dir;
        std::optional<fs::path> rel;
    } cases[] = {
        {"/out/a/mods/x.jar", "/out/a", fs::path("mods/x.jar")},
        {"/out/a/./mods/x.jar", "/out/a/", fs::path("mods/x.jar")},
        {"/out/a", "/out/a", fs::path()},
        {"/out/ab/x", "/out/a", std::nullopt},
        {"/out", "/out/a", std::nullopt},
        {"/out/a/../b/x", "/out/a", std::nullopt},
        {"/out/a/mods/../../x", "/out/a", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(paths::relative_below(c.path, c.dir), c.rel) << c.path;
}

TEST_F(PathsTest, LegacyModpacksDirectoryIsRenamedOnce) {
    fs::create_directories(base() / "modpacks" / "old");
    // Asking for the instances directory is what triggers the rename, contents included.
    EXPECT_EQ(paths::get_instances_dir(base()), base() / "instances");
    EXPECT_FALSE(fs::exists(base() / "modpacks"));
    EXPECT_TRUE(fs::is_directory(base() / "instances" / "old"));

    // With both present, neither moves.
    fs::create_directories(base() / "modpacks" / "other");
    // `instances` exists by now, so a rename would have to merge or overwrite; the old directory
    // is left where it is.
    EXPECT_EQ(*paths::get_instance_dir(base(), "x"), base() / "instances" / "x");
    EXPECT_TRUE(fs::is_directory(base() / "modpacks" / "other"));
}

TEST_F(PathsTest, DanglingModpacksLinkIsNoLegacyDirectory) {
    fs::create_directories(base());
    // The target "gone" is never created, so a check that follows the link finds nothing there to
    // rename.
    fs::create_directory_symlink(base() / "gone", base() / "modpacks");
    EXPECT_EQ(paths::get_instances_dir(base()), base() / "instances");
    EXPECT_TRUE(fs::is_directory(base() / "instances"));
    EXPECT_TRUE(fs::is_symlink(base() / "modpacks"));
}

TEST_F(PathsTest, MinecraftDirNeverRenames) {
    fs::create_directories(base() / "modpacks");
    // The returned path lies below `instances` even though only `modpacks` exists, and asking for
    // it must not trigger the move.
    EXPECT_EQ(*paths::get_minecraft_dir(base(), "P"), base() / "instances" / "P" / "minecraft");
    EXPECT_TRUE(fs::is_directory(base() / "modpacks"));
}

TEST_F(PathsTest, UncreatableDirectoryIsAnErrorNamingIt) {
    // A plain file takes the directory's place, which makes creation fail even for root.
    test_support::write_file(base() / "java", "a file where a directory must be");
    auto java = paths::get_java_dir(base());
    ASSERT_FALSE(java);
    EXPECT_EQ(java.error().display(), "Failed to create directory " + (base() / "java").string());
    // The message names only the directory; the underlying reason has to survive as a cause.
    EXPECT_FALSE(java.error().causes().empty());
    // Files below an uncreatable directory fail the same way and create nothing.
    test_support::write_file(base() / "libraries", "in the way");
    EXPECT_FALSE(paths::get_authlib_injector_path(base()));
    // Here the root itself is a plain file, so no directory can be made below it.
    EXPECT_FALSE(paths::get_instance_meta_path(base() / "java", "x"));
}

TEST(PathsJoinInside, KeepsOutsidePathsBelowTheirRoot) {
    struct Case {
        std::string rel;
        std::optional<std::string> joined;  // below "/r"; none: refused
    };
    // "." pieces and doubled slashes are dropped, so "./a//b/./c" becomes "/r/a/b/c". A ".." piece
    // is refused even where it would stay inside: "a/.." names the root itself.
    const Case cases[] = {
        {"a/b.txt", "/r/a/b.txt"},
        {"./a//b/./c", "/r/a/b/c"},
        {"a/", "/r/a"},
        {"a..b/..c", "/r/a..b/..c"},
        {"/etc/passwd", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"a/..", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"./", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {std::string(256, 'n'), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = paths::join_inside("/r", c.rel);
        if (c.joined) {
            ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().display();
            EXPECT_EQ(*r, fs::path(*c.joined)) << c.rel;
        } else {
            ASSERT_FALSE(r.has_value()) << c.rel << " gave " << *r;
            // One error type covers all refusals, including the empty, NUL and overlong names, so
            // callers need to test for only one.
            EXPECT_NE(r.error().get_if<paths::PathOutsideRoot>(), nullptr) << c.rel;
        }
    }
}
