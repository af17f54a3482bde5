// Creating new instances end to end against fake game-maker and Fabric services,
// into a temporary launcher directory.
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "launcher/app/new_instance_state.hpp"
#include "shared/base/names.hpp"
#include "shared/files/hashing.hpp"
#include "shared/http/http.hpp"
#include "support/digests.hpp"
#include "support/fake_forge_installer.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/required_tools.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using launcher::app::new_instance_state::create_new_instance;
using launcher::app::new_instance_state::LoaderHosts;
using shared::version::version_manifest::VersionInfo;
using shared::version::version_manifest::VersionManifest;
using test_support::FakeServer;
using test_support::read_file;

namespace {

using test_support::sha1_of;

// Each test gets a temporary launcher directory, a local fake server holding one vanilla version
// document and the Fabric replies, and a two-version manifest that points at that server. create()
// passes all of these to create_new_instance; the tests then compare the returned VersionInfo with
// the files on disk and the requests the server counted.
class NewInstance : public ::testing::Test {
  protected:
    void SetUp() override {
        // The document is kept as a member because its digest serves twice: as the sha1 in the
        // manifest entry and as the value tests expect back from a creation.
        vanilla_doc = read_file(fs::path(VORN_FIXTURES_DIR) / "mojang/versions/1.20.1.json");
        server.serve("/v1/1.20.1.json", vanilla_doc, "application/json");
        server.serve(
            "/v2/versions/loader/1.20.1/0.16.10/profile/json",
            read_file(fs::path(VORN_FIXTURES_DIR) / "loaders/fabric_profile_1.20.1_0.16.10.json"),
            "application/json");
        server.serve(
            "/v2/versions/loader/1.20.1",
            read_file(fs::path(VORN_FIXTURES_DIR) / "loaders/fabric_loader_listing_1.20.1.json"),
            "application/json");
        server.start();
        manifest.versions.push_back(VersionInfo{
            .id = "1.20.1", .url = server.url("/v1/1.20.1.json"), .sha1 = sha1_of(vanilla_doc)});
        // This version is listed but no handler answers its address, so the lookup in the manifest
        // succeeds and a creation fails at the fetch.
        manifest.versions.push_back(VersionInfo{
            .id = "1.19", .url = server.url("/v1/1.19.json"), .sha1 = std::string(40, '0')});
        // Only the Fabric host is redirected here. Tests on this fixture may name Forge or
        // NeoForge only where the creation is refused before any request; NewForgeInstance sets
        // the other hosts.
        hosts.fabric_meta_base = server.url("");
    }
    // Leaves just the user's choices to the caller. `taken` holds the names of existing instances
    // and is empty unless a test is about clashes.
    shared::Result<VersionInfo> create(std::string game, std::string loader,
                                       std::string loader_version, std::string name,
                                       std::vector<std::string> taken = {}) {
        return create_new_instance(manifest, std::move(game), std::move(loader),
                                   std::move(loader_version), std::move(name), std::move(taken),
                                   dir.path(), hosts);
    }

    test_support::TempDir dir;
    FakeServer server;
    VersionManifest manifest;
    LoaderHosts hosts;
    std::string vanilla_doc;
};

}  // namespace

TEST_F(NewInstance, VanillaInstancesShareTheVersionAndGetTheirOwnExtraMetadata) {
    net_test::LogCapture logs("launcher::app::new_instance_state");
    // A loader version passed along with Vanilla is dropped with a warning, not refused, so the
    // result below must look the same as it would without one.
    auto a = create("1.20.1", "Vanilla", "0.16.10", "A");
    ASSERT_TRUE(a) << a.error().debug();
    EXPECT_EQ(logs.texts(spdlog::level::warn),
              (std::vector<std::string>{"Ignoring loader version for vanilla version"}));
    EXPECT_EQ(a->id, "1.20.1");
    EXPECT_EQ(a->name, "A");
    EXPECT_EQ(a->url, "empty-url/versions/1.20.1/1.20.1.json");
    EXPECT_EQ(a->sha1, sha1_of(vanilla_doc));
    EXPECT_TRUE(a->inherits_from.empty());
    const std::string extra = read_file(dir.path() / "versions_extra" / "A.json");
    // The text is compared byte for byte, so the key order, the explicit nulls and the absence of
    // spaces are all part of what is checked.
    EXPECT_EQ(extra, R"({"auth_backend":null,"include":[],"resources_url_base":null,)"
                     R"("extra_forge_libs":[],"recommended_xmx":null})");
    // The part after the prefix is the file's path below the launcher directory:
    // versions_extra/A.json on disk gives versions_extra/A.json here.
    EXPECT_EQ(a->extra_metadata_url, "empty-url/versions_extra/A.json");
    EXPECT_EQ(a->extra_metadata_sha1, sha1_of(extra));
    EXPECT_FALSE(a->packwiz_url);

    auto b = create("1.20.1", "Vanilla", "", "B");
    ASSERT_TRUE(b) << b.error().debug();
    EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 1u);  // an empty loader version: no warning
    EXPECT_EQ(b->url, a->url);
    EXPECT_EQ(b->extra_metadata_url, "empty-url/versions_extra/B.json");
    // Still one request after two creations: B reused the version file that A had saved.
    EXPECT_EQ(server.requests("/v1/1.20.1.json"), 1u);
    // The creation writes only shared files; the instance store makes the instance.
    EXPECT_FALSE(fs::exists(dir.path() / "instances"));
}

// The profile's id joins loader and game version, so 0.16.10 on 1.20.1 gives
// fabric-loader-0.16.10-1.20.1. The vanilla version is not merged into it but listed in
// inherits_from with its own address.
TEST_F(NewInstance, FabricInstanceNamesTheProfileWithTheVanillaVersionAsItsParent) {
    auto f = create("1.20.1", "Fabric", "0.16.10", "Fab");
    ASSERT_TRUE(f) << f.error().debug();
    EXPECT_EQ(f->id, "fabric-loader-0.16.10-1.20.1");
    EXPECT_EQ(f->url,
              "empty-url/versions/fabric-loader-0.16.10-1.20.1/fabric-loader-0.16.10-1.20.1.json");
    // The digest must describe the file as saved, so it is computed from the disk and not from the
    // served fixture.
    EXPECT_EQ(f->sha1, sha1_of(read_file(dir.path() / "versions" / "fabric-loader-0.16.10-1.20.1" /
                                         "fabric-loader-0.16.10-1.20.1.json")));
    ASSERT_EQ(f->inherits_from.size(), 1u);
    EXPECT_EQ(f->inherits_from[0].id, "1.20.1");
    EXPECT_EQ(f->inherits_from[0].url, "empty-url/versions/1.20.1/1.20.1.json");
    EXPECT_EQ(f->extra_metadata_url, "empty-url/versions_extra/Fab.json");
}

// The window's loader-version choice: the listing of the chosen game version, read in
// the background; a version the service does not know is an error, not an empty list.
TEST_F(NewInstance, PerVersionTaskListsTheFabricLoadersOfTheGameVersion) {
    boost::asio::thread_pool pool(2);
    // Runs one fetch to its end on the pool: the waker fulfils a promise, the test thread waits
    // for it and then takes the result. A promise can be fulfilled only once, so this also relies
    // on a single wake per fetch.
    auto fetch = [&](const std::string& game) {
        // Shared with the waker, because a pool thread may still be inside set_value() when the
        // wait returns and this scope ends.
        auto called = std::make_shared<std::promise<void>>();
        auto done = called->get_future();
        auto gui = std::make_shared<launcher::app::GuiContext>();
        gui->set_waker([called] { called->set_value(); });
        auto task = launcher::app::new_instance_state::fetch_per_version_metadata(
            pool.get_executor(), gui, game, hosts.fabric_meta_base);
        EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // The result has to be stored before the waker is called; otherwise a woken window would
        // find nothing to take.
        EXPECT_TRUE(task.has_result());
        auto outcome = std::move(task).take_result();
        EXPECT_TRUE(outcome.is_finished());
        // A failed fetch still counts as finished: the outcome holds a Result, and the caller
        // looks at that for the error.
        return std::move(*outcome.finished());
    };
    auto listed = fetch("1.20.1");
    ASSERT_TRUE(listed) << listed.error().chain();
    // The expected list comes from the same parser, so this checks that the task delivers the
    // listing whole and in order. The check for a non-empty list below keeps two empty lists from
    // passing as equal.
    const auto expected = shared::loader_generator::fabric::parse_versions_meta(
        read_file(fs::path(VORN_FIXTURES_DIR) / "loaders/fabric_loader_listing_1.20.1.json"));
    ASSERT_TRUE(expected);
    EXPECT_EQ(listed->fabric_versions.get_versions(), expected->get_versions());
    EXPECT_FALSE(listed->fabric_versions.get_versions().empty());

    // No listing is served for 1.19, so the request itself fails and the error must reach the
    // caller.
    auto unknown = fetch("1.19");
    EXPECT_FALSE(unknown);
    pool.join();
}

TEST_F(NewInstance, RefusalsComeBeforeAnythingIsWritten) {
    struct Case {
        std::string game, loader, name, display;
    };
    // Loader names are matched exactly: "forge" is refused here although "Forge" is accepted
    // elsewhere.
    const std::vector<Case> cases = {
        // The game version is looked up before the loader is examined.
        {"1.99", "Quilt", "A", "Vanilla version not found"},
        {"1.20.1", "forge", "A", "Unknown loader"},
        {"1.20.1", "Quilt", "A", "Unknown loader"},
        {"1.20.1", "", "A", "Unknown loader"},
    };
    for (const auto& c : cases) {
        auto r = create(c.game, c.loader, "", c.name);
        ASSERT_FALSE(r) << c.loader;
        EXPECT_EQ(r.error().display(), c.display) << c.loader;
    }
    // Names that are not one file name, for every loader.
    for (const char* loader : {"Vanilla", "Fabric", "Forge", "NeoForge"}) {
        // The length 3 keeps the zero byte inside the last name; built from the literal alone, the
        // string would end after "a" and be a valid name.
        for (const std::string& name :
             std::vector<std::string>{"../config", "", ".", "..", "a/b", std::string("a\0b", 3)}) {
            EXPECT_FALSE(create("1.20.1", loader, "0.16.10", name)) << loader << " " << name;
        }
    }
    // A name taken by an instance, also in other letter case (one directory on macOS):
    // the new instance would overwrite its extra metadata.
    for (const char* loader : {"Vanilla", "Fabric", "Forge", "NeoForge"}) {
        // The Cyrillic entry needs case folding beyond ASCII to match "Мой Пак".
        for (const char* name : {"My Pack", "my pack", "MY PACK", "мой пак"}) {
            auto r = create("1.20.1", loader, "0.16.10", name, {"Other", "My Pack", "Мой Пак"});
            ASSERT_FALSE(r) << loader << " " << name;
            // The error is recognised by its type, so the wording of the message can change
            // freely.
            EXPECT_NE(r.error().get_if<shared::names::NameTaken>(), nullptr) << r.error().debug();
        }
    }
    // Joined below versions_extra, "../config" would end up in the root of this directory, which
    // the emptiness check covers. The next line looks one level further out.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "config.json"));
    // Counts requests to any path, so a refusal that came only after a download would show up
    // here.
    EXPECT_EQ(server.requests(), 0u);
}

TEST_F(NewInstance, GeneratorFailuresComeBackUnchangedAndKeepWhatWasWritten) {
    // 1.19's file is not hosted.
    auto missing = create("1.19", "Vanilla", "", "Old");
    ASSERT_FALSE(missing);
    // The failure must still be recognisable as an HTTP error after passing through the creation,
    // since callers tell error kinds apart.
    ASSERT_NE(shared::http::as_http_error(missing.error()), nullptr) << missing.error().debug();
    EXPECT_FALSE(fs::exists(dir.path() / "versions_extra" / "Old.json"));

    // No such Fabric build: the vanilla file fetched before stays.
    auto fabric = create("1.20.1", "Fabric", "0.0.1", "F");
    ASSERT_FALSE(fabric);
    EXPECT_TRUE(fs::exists(dir.path() / "versions" / "1.20.1" / "1.20.1.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "versions_extra" / "F.json"));
}

namespace {

class NewForgeInstance : public NewInstance {
  protected:
    void SetUp() override {
        // The handlers must be in place before the server starts.
        server.serve("/releases/net/neoforged/neoforge/maven-metadata.xml",
                     "<metadata><versioning><versions><version>20.1.5</version></versions>"
                     "</versioning></metadata>",
                     "application/xml");
        server.serve("/net/minecraftforge/forge/promotions_slim.json",
                     R"({"promos": {"1.20.1-recommended": "47.3.0"}})", "application/json");
        // This listing puts the game version in front, 1.20.1-47.3.0, while the promotions above
        // give 47.3.0 alone. The installer's path uses the long form.
        server.serve("/net/minecraftforge/forge/maven-metadata.json",
                     R"({"1.20.1": ["1.20.1-47.3.0"]})", "application/json");
        if (test_support::forge_installers().ok) {
            const std::string jar = test_support::forge_installers().jars.at("normal");
            for (const char* path :
                 {"/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar",
                  "/releases/net/neoforged/neoforge/20.1.5/neoforge-20.1.5-installer.jar"}) {
                server.serve(path, jar);
                server.serve(std::string(path) + ".sha1", test_support::maven_sha1(jar));
            }
        }
        // The base setup starts the server, so it has to come after the handlers above and before
        // the server's address is read below.
        NewInstance::SetUp();
        const std::string base = server.url("");
        hosts.forge = shared::loader_generator::forge::ForgeHosts{base, base, base};
        hosts.installer.java_search = {};
        // A Java download would go to a closed local port and fail there instead of reaching a
        // real service.
        hosts.installer.java_download.api_base =
            "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    }
};

}  // namespace

TEST_F(NewForgeInstance, ForgeAndNeoForgeInstancesListNoExtraLibraries) {
    VORN_REQUIRE_JAVA_STANDINS(test_support::forge_installers().ok);
    // The ids are built differently: Forge puts the game version first, 1.20.1-forge-47.3.0, while
    // neoforge-20.1.5 does not spell it out. The parent entry is what ties both to 1.20.1.
    for (auto [loader, version, id] : {std::tuple{"Forge", "47.3.0", "1.20.1-forge-47.3.0"},
                                       std::tuple{"NeoForge", "20.1.5", "neoforge-20.1.5"}}) {
        SCOPED_TRACE(loader);
        // The space is deliberate: the file on disk keeps it, while the address must carry it as
        // %20.
        const std::string name = std::string(loader) + " Pack";
        auto r = create("1.20.1", loader, version, name);
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->id, id);
        ASSERT_EQ(r->inherits_from.size(), 1u);
        EXPECT_EQ(r->inherits_from[0].id, "1.20.1");
        EXPECT_EQ(r->url, "empty-url/versions/" + std::string(id) + "/" + id + ".json");
        // The installer's libraries are shared files; this instance's extra metadata
        // names none of them.
        EXPECT_EQ(read_file(dir.path() / "versions_extra" / (name + ".json")),
                  R"({"auth_backend":null,"include":[],"resources_url_base":null,)"
                  R"("extra_forge_libs":[],"recommended_xmx":null})");
        EXPECT_EQ(r->extra_metadata_url,
                  "empty-url/versions_extra/" + std::string(loader) + "%20Pack.json");
    }
    // The shared libraries are there after both installs, and still no instance directory, because
    // a creation leaves that to the instance store.
    EXPECT_TRUE(fs::is_directory(dir.path() / "libraries"));
    EXPECT_FALSE(fs::exists(dir.path() / "instances"));
}
