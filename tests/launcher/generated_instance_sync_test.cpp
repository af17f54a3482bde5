// What each generator leaves in the launcher directory is an instance the sync can
// complete: generated against fake loader services, then synced against fake file
// servers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/version/sync.hpp"
#include "shared/files/hashing.hpp"
#include "shared/loader_generator/fabric.hpp"
#include "shared/loader_generator/forge.hpp"
#include "shared/loader_generator/vanilla.hpp"
#include "support/digests.hpp"
#include "support/fake_forge_installer.hpp"
#include "support/fake_server.hpp"
#include "support/mirror_downloads.hpp"
#include "support/required_tools.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::version::sync;
using namespace shared::loader_generator;
using nlohmann::json;
using shared::version::version_manifest::VersionInfo;
using test_support::read_file;

namespace {

// Outside the built-in override table, whose replacements live on real servers.
const std::string GAME = "fixture-1.20.1";

using test_support::sha1_of;

// Runs a generator and then the sync against one local server. SetUp fills a table of path to body
// with a game version, assets, loader metadata and installers, and each test picks a generator,
// points it at that server and calls generate_and_sync. Every digest handed to the code under test
// is computed from the body that is served, so changing a body means recomputing its digest.
class GeneratedInstanceSync : public test_support::TempHome {
  protected:
    // The order matters: base is known only once the server runs, and the two serve functions
    // write it into the documents they publish. Bodies can still be added after start because the
    // table is filled later.
    void SetUp() override {
        TempHome::SetUp();
        files.attach(server);
        server.start();
        base = server.url();
        launcher = home() / "launcher";
        assets = home() / "assets";
        serve_vanilla();
        serve_loaders();
        // The agent's digest comes from the same text that is served for it on the next line.
        services.agent = AgentJar{base + "/agent/authlib-injector.jar", sha1_of("agent jar")};
        serve("/agent/authlib-injector.jar", "agent jar");
        services.assets_base_url = base + "/objects";
    }

    void serve(const std::string& path, std::string body) { files.put(path, std::move(body)); }

    // Works from the inside out, because each document holds digests of the ones below it: asset
    // bodies first, then the index that lists their hashes, then the version document with the
    // index's hash, and last the VersionInfo with the document's hash.
    void serve_vanilla() {
        json root = json::parse(
            read_file(fs::path(VORN_FIXTURES_DIR) / "mojang" / "versions" / "1.20.1.json"));
        root["id"] = GAME;
        test_support::mirror_downloads(root, base, files);
        json index = {{"objects", json::object()}};
        for (int i = 0; i < 3; ++i) {
            // The number in the text gives each object its own hash, so three separate files have
            // to arrive.
            const std::string body = "asset object " + std::to_string(i);
            const std::string h = sha1_of(body);
            index["objects"]["minecraft/lang/" + std::to_string(i) + ".json"] = {
                {"hash", h}, {"size", body.size()}};
            // Objects sit under the first two hex digits of their hash, the layout
            // generate_and_sync also checks on disk.
            serve("/objects/" + h.substr(0, 2) + "/" + h, body);
            objects.push_back(h);
        }
        // Dumped once, so the bytes served and the bytes hashed are the same.
        const std::string index_text = index.dump();
        serve("/index/5.json", index_text);
        root["assetIndex"]["url"] = base + "/index/5.json";
        root["assetIndex"]["sha1"] = sha1_of(index_text);
        // No edit of root may follow this line, or the sha1 in game would no longer match.
        const std::string doc = root.dump(2);
        serve("/v/" + GAME + ".json", doc);
        game = VersionInfo{.id = GAME, .url = base + "/v/" + GAME + ".json", .sha1 = sha1_of(doc)};
    }

    void serve_loaders() {
        json profile = json::parse(read_file(fs::path(VORN_FIXTURES_DIR) / "loaders" /
                                             "fabric_profile_1.20.1_0.16.10.json"));
        profile["id"] = "fabric-loader-0.16.10-" + GAME;
        // Ties the loader profile to the renamed game version; the fixture's own parent id is not
        // served here.
        profile["inheritsFrom"] = GAME;
        for (auto& lib : profile["libraries"]) {
            lib["url"] = base + "/maven/";
            const std::string name = lib["name"];
            const std::string body = "jar of " + name;
            // group:artifact:version -> group/as/dirs/artifact/version/artifact-version.jar
            auto first = name.find(':'), second = name.find(':', first + 1);
            // For example, "org.ow2.asm:asm:9.7" has its colons at 11 and 15, which gives the path
            // /maven/org/ow2/asm/asm/9.7/asm-9.7.jar.
            std::string group = name.substr(0, first);
            std::replace(group.begin(), group.end(), '.', '/');
            const std::string artifact = name.substr(first + 1, second - first - 1);
            const std::string version = name.substr(second + 1);
            const std::string path = "/maven/" + group + "/" + artifact + "/" + version + "/" +
                                     artifact + "-" + version + ".jar";
            serve(path, body);
            // The jar bodies are made up, so a digest in the fixture has to be replaced. Libraries
            // without one stay that way, but every library gets a .sha1 file beside its jar.
            if (lib.contains("sha1")) lib["sha1"] = sha1_of(body);
            serve(path + ".sha1", sha1_of(body));
            // Kept without "/maven/", so that the Fabric test can append it to the libraries
            // directory.
            fabric_libs.push_back(path.substr(std::string("/maven/").size()));
        }
        serve("/v2/versions/loader/" + GAME + "/0.16.10/profile/json", profile.dump());

        serve("/releases/net/neoforged/neoforge/maven-metadata.xml",
              "<metadata><versioning><versions><version>20.1.5</version></versions>"
              "</versioning></metadata>");
        // This list and the next both name 47.3.0, the one Forge build whose installer is served.
        serve("/net/minecraftforge/forge/promotions_slim.json",
              R"({"promos": {")" + GAME + R"(-recommended": "47.3.0"}})");
        serve("/net/minecraftforge/forge/maven-metadata.json",
              R"({")" + GAME + R"(": [")" + GAME + R"(-47.3.0"]})");
        if (test_support::forge_installers().ok) {
            const std::string jar = test_support::forge_installers().jars.at("normal");
            for (const std::string& path :
                 {"/net/minecraftforge/forge/" + GAME + "-47.3.0/forge-" + GAME +
                      "-47.3.0-installer.jar",
                  std::string(
                      "/releases/net/neoforged/neoforge/20.1.5/neoforge-20.1.5-installer.jar")}) {
                serve(path, jar);
                serve(path + ".sha1", test_support::maven_sha1(jar));
            }
        }
    }

    template <class G>
    void with_hosts(G& g) {
        // The branch is compiled only for ForgeGenerator; for another type the call does nothing.
        if constexpr (std::is_same_v<G, forge::ForgeGenerator>) {
            g.hosts = forge::ForgeHosts{base, base, base};
            g.installer.java_search = {};
            // Nothing listens on this port, so an attempt to download Java fails on this machine
            // instead of reaching a real service.
            g.installer.java_download.api_base =
                "http://127.0.0.1:" + std::to_string(test_support::closed_port());
        }
    }

    // Generates, then syncs the instance named `name` whose own version is the last
    // of the generated chain.
    void generate_and_sync(const generator::VersionGenerator& g, const std::string& name) {
        auto generated = g.generate(launcher);
        ASSERT_TRUE(generated) << generated.error().debug();
        VersionInfo info;
        // The chain ends with the instance's own version; with a loader, the game version it
        // builds on comes before it.
        info.id = generated->metadata.back().id;
        info.name = name;
        // Reads back from disk what the generator wrote, so the comparison below covers the saved
        // files and not just the returned objects.
        auto metadata = CompleteVersionMetadata::read_local(launcher, info);
        ASSERT_TRUE(metadata) << metadata.error().debug();
        ASSERT_EQ(metadata->versions.size(), generated->metadata.size());
        EXPECT_EQ(metadata->versions, generated->metadata);
        auto synced = sync_instance(
            launcher, assets, *metadata, false,
            shared::progress::no_progress_bar<launcher::lang::LangMessage>(), services);
        ASSERT_TRUE(synced) << synced.error().debug();
        EXPECT_TRUE(fs::is_regular_file(launcher / "versions" / info.id / (info.id + ".jar")));
        for (const auto& h : objects)
            EXPECT_TRUE(fs::is_regular_file(assets / "objects" / h.substr(0, 2) / h)) << h;
        EXPECT_TRUE(fs::is_directory(launcher / "instances" / name / "minecraft"));
    }

    test_support::BodyTable files;  // outlives the server that answers from it
    test_support::FakeServer server;
    std::string base;
    fs::path launcher, assets;
    // Set by serve_vanilla and handed to every generator as the game version to build on.
    VersionInfo game;
    std::vector<std::string> objects;
    std::vector<std::string> fabric_libs;
    SyncServices services;
};

}  // namespace

TEST_F(GeneratedInstanceSync, Vanilla) {
    generate_and_sync(vanilla::VanillaGenerator("Plain", game), "Plain");
}

TEST_F(GeneratedInstanceSync, Fabric) {
    fabric::FabricGenerator g("Fabric", game, "0.16.10");
    // Has to be set before generating, as the profile is served only by the local server.
    g.meta_base = base;
    generate_and_sync(g, "Fabric");
    for (const auto& rel : fabric_libs)
        EXPECT_TRUE(fs::is_regular_file(launcher / "libraries" / rel)) << rel;
}

TEST_F(GeneratedInstanceSync, ForgeAndNeoforge) {
    VORN_REQUIRE_JAVA_STANDINS(test_support::forge_installers().ok);
    // Both loaders use the same launcher directory, so NeoForge is generated and synced on top of
    // what Forge left. The file checks after the loop therefore can't tell which of the two put a
    // file there.
    for (auto [loader, name] : {std::pair{forge::Loader::Forge, "Forge"},
                                std::pair{forge::Loader::NeoForge, "NeoForge"}}) {
        SCOPED_TRACE(name);
        forge::ForgeGenerator g(
            name, game,
            loader == forge::Loader::NeoForge ? std::optional<std::string>("20.1.5") : std::nullopt,
            shared::progress::no_progress_bar(), loader);
        with_hosts(g);
        generate_and_sync(g, name);
    }
    // The installers' libraries were copied in; the client library's empty URL
    // asked the sync for nothing.
    EXPECT_TRUE(fs::is_regular_file(launcher / "libraries/org/example/lib/1.0/lib-1.0.jar"));
    EXPECT_TRUE(fs::is_regular_file(
        launcher / "libraries/net/minecraftforge/forge/47.3.0/forge-47.3.0-client.jar"));
}
