// The extra files of an instance: which become check entries, which are deleted,
// and the completion markers of optional includes.
#include <gtest/gtest.h>

#include "launcher/version/sync.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::version::sync;
using shared::version::extra_version_metadata::ExtraVersionMetadata;
using shared::version::extra_version_metadata::Include;
using shared::version::extra_version_metadata::Object;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

const std::string SHA = "0123456789abcdef0123456789abcdef01234567";

Include include(std::string path, std::vector<std::string> objects, bool overwrite,
                bool delete_extra, bool recursive) {
    Include inc{.path = std::move(path),
                .overwrite = overwrite,
                .delete_extra = delete_extra,
                .recursive = recursive};
    for (auto& o : objects)
        inc.objects.push_back(Object{.path = o, .sha1 = SHA, .url = "http://127.0.0.1:1/" + o});
    return inc;
}

class SyncIncludes : public ::testing::Test {
  protected:
    fs::path game() const { return dir.path() / "minecraft"; }
    fs::path outside() const { return dir.path() / "outside"; }
    void SetUp() override {
        fs::create_directories(game());
        write_file(outside() / "target.txt", "not the game's");
    }
    void put(const std::string& rel) { write_file(game() / rel, "user's " + rel); }

    // The object paths of the entries, relative to the game directory.
    std::vector<std::string> entries(const ExtraVersionMetadata& extra, bool force) {
        auto got = get_objects_entries(extra, game(), force);
        EXPECT_TRUE(got) << got.error().debug();
        std::vector<std::string> out;
        if (!got) return out;
        for (const auto& e : *got) {
            EXPECT_EQ(e.hash, SHA);
            EXPECT_EQ(e.url, "http://127.0.0.1:1/" + e.path.lexically_relative(game()).string());
            out.push_back(e.path.lexically_relative(game()).generic_string());
        }
        return out;
    }
    bool has(const std::string& rel) const { return fs::exists(game() / rel); }

    TempDir dir;
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(SyncIncludes, OverwritingIncludesVerifyEverythingAndDeleteWhatTheyDoNotList) {
    ExtraVersionMetadata extra;
    extra.include = {include("mods", {"mods/a.jar", "mods/b.jar"}, true, true, false),
                     include("config", {"config/c.toml"}, true, false, false)};
    put("mods/a.jar");
    put("mods/stray.jar");
    put("mods/deep/stray.jar");
    put("config/c.toml");
    put("config/users.toml");
    put("elsewhere.txt");
    EXPECT_EQ(entries(extra, false), (V{"mods/a.jar", "mods/b.jar", "config/c.toml"}));
    EXPECT_FALSE(has("mods/stray.jar"));
    EXPECT_FALSE(has("mods/deep/stray.jar"));
    EXPECT_TRUE(has("mods/a.jar"));
    EXPECT_TRUE(has("config/users.toml"));  // delete_extra off
    EXPECT_TRUE(has("elsewhere.txt"));
    // Forced: every include deletes, delete_extra or not.
    EXPECT_EQ(entries(extra, true), (V{"mods/a.jar", "mods/b.jar", "config/c.toml"}));
    EXPECT_FALSE(has("config/users.toml"));
    EXPECT_TRUE(has("config/c.toml"));
    EXPECT_TRUE(has("elsewhere.txt"));
    // Overwriting includes never get a marker.
    CompleteVersionMetadata m;
    m.extra = extra;
    ASSERT_TRUE(mark_download_complete(m, game()));
    EXPECT_FALSE(has("mods/.download_complete"));
    EXPECT_FALSE(has("config/.download_complete"));
}

TEST_F(SyncIncludes, OptionalIncludesAreFetchedOnceAndForcedBack) {
    CompleteVersionMetadata m;
    m.extra = ExtraVersionMetadata{};
    m.extra->include = {include("opt", {"opt/a.txt", "opt/b.txt"}, false, true, false),
                        include("servers.dat", {"servers.dat"}, false, true, false),
                        include("rec", {"rec/r.txt"}, false, true, true)};
    put("opt/b.txt");
    put("opt/mine.txt");
    put("rec/mine.txt");
    // Only what is missing, nothing deleted.
    EXPECT_EQ(entries(*m.extra, false), (V{"opt/a.txt", "servers.dat", "rec/r.txt"}));
    EXPECT_TRUE(has("opt/mine.txt"));
    put("opt/a.txt");
    put("servers.dat");
    put("rec/r.txt");
    ASSERT_TRUE(mark_download_complete(m, game()));
    EXPECT_TRUE(has("opt/.download_complete"));
    EXPECT_FALSE(has("servers.dat/.download_complete"));  // a file: no marker
    EXPECT_FALSE(has("rec/.download_complete"));

    // The user's changes stay: the marked include gives nothing, the single file
    // and the recursive include only what went missing.
    fs::remove(game() / "opt/a.txt");
    fs::remove(game() / "servers.dat");
    fs::remove(game() / "rec/r.txt");
    EXPECT_EQ(entries(*m.extra, false), (V{"servers.dat", "rec/r.txt"}));

    // Forced: the listed state comes back and the marker is written again.
    EXPECT_EQ(entries(*m.extra, true), (V{"opt/a.txt", "opt/b.txt", "servers.dat", "rec/r.txt"}));
    EXPECT_FALSE(has("opt/mine.txt"));
    EXPECT_FALSE(has("rec/mine.txt"));
    fs::remove(game() / "opt/.download_complete");
    put("opt/a.txt");
    ASSERT_TRUE(mark_download_complete(m, game()));
    EXPECT_TRUE(has("opt/.download_complete"));
    // A marker in an overwriting include means nothing.
    put("mods/.download_complete");
    ExtraVersionMetadata over;
    over.include = {include("mods", {"mods/x.jar"}, true, false, false)};
    EXPECT_EQ(entries(over, false), (V{"mods/x.jar"}));
}

TEST_F(SyncIncludes, EarlierObjectsAreProtectedLaterOnesAreRestored) {
    ExtraVersionMetadata extra;
    extra.include = {include("config", {"config/a.txt"}, true, true, false),
                     include("config/sub", {"config/sub/b.txt"}, true, true, false)};
    put("config/a.txt");
    put("config/sub/b.txt");
    put("config/sub/stray.txt");
    // The first deletes the second's object, which the second lists again.
    EXPECT_EQ(entries(extra, false), (V{"config/a.txt", "config/sub/b.txt"}));
    EXPECT_FALSE(has("config/sub/b.txt"));
    EXPECT_FALSE(has("config/sub/stray.txt"));
    // Reversed, the earlier (inner) object survives the outer listing.
    std::swap(extra.include[0], extra.include[1]);
    put("config/sub/b.txt");
    EXPECT_EQ(entries(extra, false), (V{"config/sub/b.txt", "config/a.txt"}));
    EXPECT_TRUE(has("config/sub/b.txt"));
    // An include naming an existing file deletes it unless it lists it itself.
    put("options.txt");
    ExtraVersionMetadata file;
    file.include = {include("config", {"options.txt"}, true, true, false),
                    include("options.txt", {}, true, true, false)};
    EXPECT_EQ(entries(file, false), (V{"options.txt"}));
    EXPECT_FALSE(has("options.txt"));
}

// macOS's default volumes find "mods/Mod.jar" at "mods/mod.jar": a listed file that the
// listing spells otherwise is kept where the volume makes the two spellings one entry.
// This volume keeps letter case apart, so a hard link stands for that one entry; a
// separate file spelled otherwise, or a link, is unlisted and goes.
TEST_F(SyncIncludes, AListedFileSpelledOtherwiseIsKeptWhereTheVolumeFindsItSo) {
    ExtraVersionMetadata extra;
    extra.include = {include("config", {"config/Keep.toml"}, false, false, false),
                     include("config", {}, true, true, false),
                     include("mods", {"mods/Mod.jar", "mods/Other.jar"}, true, true, false)};
    put("mods/mod.jar");
    fs::create_hard_link(game() / "mods" / "mod.jar", game() / "mods" / "Mod.jar");
    put("config/keep.toml");  // an earlier include's object, spelled otherwise
    fs::create_hard_link(game() / "config" / "keep.toml", game() / "config" / "Keep.toml");
    put("mods/OTHER.JAR");  // another file: Other.jar is not there
    put("mods/other.jar");
    put("mods/Other.jar");
    fs::create_symlink("Mod.jar", game() / "mods" / "MOD.jar");

    EXPECT_EQ(entries(extra, false), (V{"mods/Mod.jar", "mods/Other.jar"}));
    EXPECT_EQ(read_file(game() / "mods" / "mod.jar"), "user's mods/mod.jar");
    EXPECT_EQ(read_file(game() / "config" / "keep.toml"), "user's config/keep.toml");
    EXPECT_TRUE(has("mods/Other.jar"));
    EXPECT_FALSE(has("mods/OTHER.JAR"));
    EXPECT_FALSE(has("mods/other.jar"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "mods" / "MOD.jar")));
    EXPECT_TRUE(has("mods/Mod.jar"));

    // Without the listed spelling beside it, a file of another spelling is unlisted.
    fs::remove(game() / "mods" / "Mod.jar");
    EXPECT_EQ(entries(extra, false), (V{"mods/Mod.jar", "mods/Other.jar"}));
    EXPECT_FALSE(has("mods/mod.jar"));
}

TEST_F(SyncIncludes, StrayLinksAreUnlinkedAndTheirTargetsSurvive) {
    fs::create_directories(game() / "config");
    fs::create_symlink(outside() / "target.txt", game() / "config" / "stray_link");
    fs::create_directories(outside() / "dir");
    write_file(outside() / "dir" / "precious.txt", "keep");
    fs::create_symlink(outside() / "dir", game() / "config" / "linked_dir");
    ExtraVersionMetadata extra;
    extra.include = {include("config", {}, true, true, false)};
    EXPECT_EQ(entries(extra, false), V{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(game() / "config" / "stray_link")));
    // A linked directory is not entered.
    EXPECT_TRUE(fs::is_symlink(game() / "config" / "linked_dir"));
    EXPECT_EQ(read_file(outside() / "target.txt"), "not the game's");
    EXPECT_EQ(read_file(outside() / "dir" / "precious.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(game()));
}

// The player keeps `mods` and `config` elsewhere and links them into the game
// directory: the includes are planned through the links (the downloads then write
// through them), and no include reached through one deletes anything there.
TEST_F(SyncIncludes, PlayersLinkedFoldersAreUsedAndNeverPruned) {
    fs::create_directories(outside() / "mods");
    fs::create_directories(outside() / "config");
    write_file(outside() / "mods" / "own.jar", "player's mod");
    write_file(outside() / "config" / "own.cfg", "player's config");
    write_file(outside() / "config" / "sub" / "deep.cfg", "player's deep config");
    fs::create_symlink(outside() / "mods", game() / "mods");
    fs::create_symlink(outside() / "config", game() / "config");
    ExtraVersionMetadata extra;
    extra.include = {include("mods", {"mods/listed.jar"}, true, true, false),
                     include("config/sub", {"config/sub/a.cfg"}, true, true, false),
                     include("config", {"config/b.cfg"}, false, true, false)};
    for (bool force : {false, true}) {
        SCOPED_TRACE(force);
        EXPECT_EQ(entries(extra, force),
                  (V{"mods/listed.jar", "config/sub/a.cfg", "config/b.cfg"}));
        EXPECT_TRUE(fs::is_symlink(game() / "mods"));
        EXPECT_TRUE(fs::is_symlink(game() / "config"));
        EXPECT_EQ(read_file(outside() / "mods" / "own.jar"), "player's mod");
        EXPECT_EQ(read_file(outside() / "config" / "own.cfg"), "player's config");
        EXPECT_EQ(read_file(outside() / "config" / "sub" / "deep.cfg"), "player's deep config");
    }

    // The marker of the optional include goes into the linked folder.
    CompleteVersionMetadata m;
    m.extra = extra;
    ASSERT_TRUE(mark_download_complete(m, game()));
    EXPECT_TRUE(fs::exists(outside() / "config" / ".download_complete"));
    EXPECT_EQ(entries(extra, false), (V{"mods/listed.jar", "config/sub/a.cfg"}));
}

TEST_F(SyncIncludes, PathsOutsideTheGameDirectoryAreRefusedBeforeAnythingIsDeleted) {
    fs::create_symlink(outside(), game() / "out");
    struct Case {
        std::string include_path, object_path;
    } cases[] = {
        {"", "ok.txt"},
        {".", "ok.txt"},
        {"./", "ok.txt"},
        {"/abs", "ok.txt"},
        {"..", "ok.txt"},
        {"a/../../x", "ok.txt"},
        {"fine", ""},
        {"fine", "."},
        {"fine", "../x.txt"},
        {"fine", "/etc/x"},
        {"fine", std::string("a/\0b", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.include_path + " | " + c.object_path);
        put("doomed/stray.txt");
        ExtraVersionMetadata extra;
        // An earlier include that would delete, had the check come late.
        extra.include = {include("doomed", {}, true, true, false),
                         include(c.include_path, {c.object_path}, true, true, false)};
        auto got = get_objects_entries(extra, game(), true);
        EXPECT_FALSE(got);
        EXPECT_TRUE(has("doomed/stray.txt"));
        CompleteVersionMetadata m;
        m.extra = extra;
        EXPECT_FALSE(mark_download_complete(m, game()));
    }
    EXPECT_EQ(read_file(outside() / "target.txt"), "not the game's");
    EXPECT_TRUE(fs::is_directory(game()));
}
