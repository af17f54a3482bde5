// A packwiz pack built into an instance, then synced: the pack's files land in the
// instance's game directory, from the pack host and from the URLs its metafiles name.

#include <gtest/gtest.h>

#include "launcher/lang.hpp"
#include "launcher/version/complete_version_metadata.hpp"
#include "launcher/version/sync.hpp"
#include "shared/files/hashing.hpp"
#include "shared/packwiz/build.hpp"
#include "support/digests.hpp"
#include "support/fake_server.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::version::sync;
using test_support::read_file;

namespace {

using test_support::sha1_of;
using test_support::sha256_of;

// One fake server plays the pack host, the mod host and the game's own hosts, told apart only by
// path. Everything the test installs comes from it, into directories below the temporary home.
class PackwizInstanceSync : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        // The table is attached before the server starts, and the address is read after; the
        // documents below embed that address, so they can only be written once `base` is set.
        files.attach(server);
        server.start();
        base = server.url();
    }
    // Bodies may be added while the server runs: the test puts all of its own after start().
    void serve(const std::string& path, std::string body) { files.put(path, std::move(body)); }

    test_support::BodyTable files;  // outlives the server that answers from it
    test_support::FakeServer server;
    std::string base;
};

}  // namespace

TEST_F(PackwizInstanceSync, ThePacksFilesAreInstalledByTheSync) {
    // A small game version of our own: a client jar and an asset index of one object.
    const std::string asset = "asset object";
    // An object's path is the first two hex digits of its SHA-1, then the whole digest, below the
    // `assets_base_url` given to the sync later.
    serve("/objects/" + sha1_of(asset).substr(0, 2) + "/" + sha1_of(asset), asset);
    // The size 12 is the length of "asset object"; a different text needs a different number here.
    const std::string index =
        R"({"objects": {"minecraft/a.json": {"hash": ")" + sha1_of(asset) + R"(", "size": 12}}})";
    serve("/assets/mini.json", index);
    serve("/client.jar", "client jar");
    // The documents are written from the inside out: the version quotes the digests of the asset
    // index and the client jar, and the manifest quotes the digest of the finished version text.
    // Changing one without recomputing the next breaks the chain.
    const std::string version =
        R"({"id": "mini-1.0", "mainClass": "Main", "libraries": [], "type": "release",
            "assetIndex": {"id": "mini", "sha1": ")" +
        sha1_of(index) + R"(", "url": ")" + base + R"(/assets/mini.json"},
            "downloads": {"client": {"sha1": ")" +
        sha1_of("client jar") + R"(", "url": ")" + base + R"(/client.jar"}}})";
    serve("/v/mini-1.0.json", version);
    serve("/manifest.json", R"({"versions": [{"id": "mini-1.0", "url": ")" + base +
                                R"(/v/mini-1.0.json", "sha1": ")" + sha1_of(version) + R"("}]})");

    // The pack: one file beside it, one mod from elsewhere.
    serve("/cdn/a.jar", "mod a");
    serve("/pack/config/pack.cfg", "pack config");
    // The metafile carries the SHA-1 of the jar, while the index below carries the SHA-256 of the
    // metafile's own text.
    const std::string meta = "name = \"A\"\nfilename = \"a.jar\"\n[download]\nurl = \"" + base +
                             "/cdn/a.jar\"\nhash-format = \"sha1\"\nhash = \"" + sha1_of("mod a") +
                             "\"\n";
    serve("/pack/mods/a.pw.toml", meta);
    // The plain entry is fetched from beside the pack; the one with `metafile = true` leads to a
    // jar at another URL.
    const std::string index_toml =
        "hash-format = \"sha256\"\n[[files]]\nfile = \"config/pack.cfg\"\n"
        "hash = \"" +
        sha256_of("pack config") + "\"\n[[files]]\nfile = \"mods/a.pw.toml\"\nhash = \"" +
        sha256_of(meta) + "\"\nmetafile = true\n";
    serve("/pack/index.toml", index_toml);
    // The `minecraft` value must equal an id in the manifest above, where the build looks the game
    // version up.
    serve("/pack/pack.toml",
          "name = \"P\"\n[index]\nfile = \"index.toml\"\nhash-format = "
          "\"sha256\"\nhash = \"" +
              sha256_of(index_toml) + "\"\n[versions]\nminecraft = \"mini-1.0\"\n");

    const fs::path launcher = home() / "launcher";
    const fs::path assets = home() / "assets";
    shared::packwiz::build::Hosts hosts;
    hosts.game_manifest_url = base + "/manifest.json";
    auto built = shared::packwiz::build::generate_packwiz_instance(
        launcher, base + "/pack/pack.toml", "My Pack", {}, std::nullopt, std::nullopt, hosts);
    ASSERT_TRUE(built) << built.error().debug();

    // A stray mod from an older version of the pack goes; the player's files stay.
    const fs::path game = launcher / "instances" / "My Pack" / "minecraft";
    // Both files are planted after the build, so it is the sync that has to remove one and spare
    // the other.
    test_support::write_file(game / "mods" / "old.jar", "old");
    test_support::write_file(game / "saves" / "w" / "level.dat", "world");

    // The metadata is read back from disk, so the sync works from what the build stored.
    auto metadata = CompleteVersionMetadata::read_local(launcher, built->version_info);
    ASSERT_TRUE(metadata) << metadata.error().debug();
    SyncServices services;
    services.assets_base_url = base + "/objects";
    serve("/agent.jar", "agent jar");
    services.agent = AgentJar{base + "/agent.jar", sha1_of("agent jar")};
    // The forced pass runs over the result of the first: old.jar is already gone by then and must
    // not return, and the saved world must survive both.
    for (bool force : {false, true}) {
        auto synced = sync_instance(
            launcher, assets, *metadata, force,
            shared::progress::no_progress_bar<launcher::lang::LangMessage>(), services);
        ASSERT_TRUE(synced) << synced.error().debug();
        EXPECT_EQ(read_file(game / "mods" / "a.jar"), "mod a");
        EXPECT_EQ(read_file(game / "config" / "pack.cfg"), "pack config");
        EXPECT_FALSE(fs::exists(game / "mods" / "old.jar"));
        EXPECT_EQ(read_file(game / "saves" / "w" / "level.dat"), "world");
        EXPECT_EQ(read_file(launcher / "versions" / "mini-1.0" / "mini-1.0.jar"), "client jar");
    }
}
