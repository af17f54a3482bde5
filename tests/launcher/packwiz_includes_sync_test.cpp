// A packwiz pack's files, as the build describes them, read by the instance sync's
// include handling: the mods directory is kept to exactly the pack's mods, every
// other file of the pack is added, and nothing else of the game directory is lost.
#include <algorithm>

#include <gtest/gtest.h>

#include "launcher/version/sync.hpp"
#include "shared/packwiz/build.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared::packwiz;
using test_support::read_file;
using test_support::write_file;

TEST(PackwizIncludesSync, ModsAreKeptToThePackAndOtherFilesStay) {
    test_support::TempDir game;
    write_file(game.path() / "mods" / "stray.jar", "old mod");
    write_file(game.path() / "mods" / "a.jar", "stale");
    write_file(game.path() / "saves" / "world" / "level.dat", "the player's world");
    write_file(game.path() / "options.txt", "the player's options");

    const model::IndexToml index{.hash_format = "sha256",
                                 .files = {{.file = "config/pack.cfg", .hash = "c1"}}};
    const auto meta = [](std::string filename) {
        return model::Metafile{
            .name = "M",
            .filename = filename,
            .download = {.url = "https://cdn.example/" + filename, .hash = "d-" + filename}};
    };
    auto objects = build::build_objects(
        "https://pack.example/p", index,
        {{"mods/a.pw.toml", meta("a.jar")}, {"mods/b.pw.toml", meta("b.jar")}});
    ASSERT_TRUE(objects) << objects.error().debug();
    shared::version::extra_version_metadata::ExtraVersionMetadata extra;
    extra.include = build::split_includes(std::move(*objects));

    auto entries = launcher::version::sync::get_objects_entries(extra, game.path(), false);
    ASSERT_TRUE(entries) << entries.error().debug();
    std::vector<std::string> urls;
    for (const auto& e : *entries) {
        urls.push_back(e.url);
        // Every file lands inside the game directory.
        EXPECT_EQ(e.path.lexically_relative(game.path()).native().rfind("..", 0), std::string::npos)
            << e.path;
    }
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls,
              (std::vector<std::string>{"https://cdn.example/a.jar", "https://cdn.example/b.jar",
                                        "https://pack.example/p/config/pack.cfg"}));
    EXPECT_FALSE(fs::exists(game.path() / "mods" / "stray.jar"));
    EXPECT_EQ(read_file(game.path() / "saves" / "world" / "level.dat"), "the player's world");
    EXPECT_EQ(read_file(game.path() / "options.txt"), "the player's options");

    // A forced sync restores the pack's files but keeps the player's own.
    write_file(game.path() / "mods" / "stray.jar", "old mod");
    auto forced = launcher::version::sync::get_objects_entries(extra, game.path(), true);
    ASSERT_TRUE(forced) << forced.error().debug();
    EXPECT_EQ(forced->size(), 3u);
    EXPECT_FALSE(fs::exists(game.path() / "mods" / "stray.jar"));
    EXPECT_EQ(read_file(game.path() / "saves" / "world" / "level.dat"), "the player's world");
    EXPECT_EQ(read_file(game.path() / "options.txt"), "the player's options");

    // The game directory as an include that deletes what it does not list is refused.
    extra.include[1].delete_extra = true;
    EXPECT_FALSE(launcher::version::sync::get_objects_entries(extra, game.path(), false));
    EXPECT_TRUE(fs::exists(game.path() / "options.txt"));
}
