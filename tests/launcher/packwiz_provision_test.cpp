// packwiz packs provisioned from the main screen, driven frame by frame, headless,
// against a fake pack host that also serves the game version the pack names.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/app/launcher_app.hpp"
#include "launcher/app/packwiz_provision_state.hpp"
#include "launcher/version/instance_storage.hpp"
#include "shared/files/hashing.hpp"
#include "shared/packwiz/build.hpp"
#include "support/digests.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/served_panel.hpp"
#include "support/small_instance.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace evm = shared::version::extra_version_metadata;
using launcher::app::SyncStatus;
using launcher::app::packwiz_provision_state::server_overrides;
using launcher::version::instance_storage::InstanceStorage;
using launcher::version::instance_storage::LocalInstance;
using shared::version::version_manifest::VersionInfo;
using test_support::read_file;

using test_support::sha256_of;

const evm::AuthBackend PROVISION_MICROSOFT{evm::MicrosoftAuthBackend{}};

const std::string PACK_TOML = "/pack/pack.toml";
const std::string MOD_A = "/cdn/a.jar";

class PackwizProvision : public test_support::MainScreenTest {
  protected:
    void SetUp() override {
        MainScreenTest::SetUp();
        // pack.toml and mod "a" may be held back, to keep a provisioning or a sync
        // running.
        gate.serve(server, PACK_TOML, "");
        gate.serve(server, MOD_A, "mod a");
        start_server();
        pack_url = base + PACK_TOML;
        game = test_support::serve_small_instance(table, base, "small-a", "A", home() / "scratch");
        // The game manifest the build looks the pack's game version up in.
        table.put("/game/manifest.json",
                  test_support::manifest_json(
                      {{.id = "small-a", .url = game.info.url, .sha1 = game.info.sha1}}));
        serve_pack({{"a", "mod a"}});
        // The launcher's manifest names the pack; its server asks for Microsoft accounts,
        // so the sync fetches no sign-in agent.
        entry = {.id = "pack", .url = "unused", .sha1 = "unused", .name = "Pack"};
        entry.packwiz_url = pack_url;
        entry.packwiz_auth_backend = PROVISION_MICROSOFT;
        serve_manifest({game.info, entry});
        config.selected_instance_name = "Pack";
    }

    // The entries whole, with the pack's own fields.
    void serve_manifest(const std::vector<VersionInfo>& versions) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& v : versions) list.push_back(shared::json::to_json_value(v));
        table.put("/manifest.json", nlohmann::ordered_json{{"versions", list}}.dump());
    }
    // A pack of one config file and one mod per (name, bytes), each mod from a host
    // of its own; `index_hash` is what pack.toml claims (by default the true one).
    void serve_pack(const std::map<std::string, std::string>& mods,
                    std::optional<std::string> claimed = std::nullopt) {
        table.put("/pack/config/pack.cfg", "pack config");
        std::string index =
            "hash-format = \"sha256\"\n[[files]]\nfile = \"config/pack.cfg\"\n"
            "hash = \"" +
            sha256_of("pack config") + "\"\n";
        for (const auto& [name, bytes] : mods) {
            table.put("/cdn/" + name + ".jar", bytes);
            const std::string meta = "name = \"" + name + "\"\nfilename = \"" + name +
                                     ".jar\"\n[download]\nurl = \"" + base + "/cdn/" + name +
                                     ".jar\"\nhash-format = \"sha1\"\nhash = \"" +
                                     test_support::sha1_of(bytes) + "\"\n";
            table.put("/pack/mods/" + name + ".pw.toml", meta);
            index += "[[files]]\nfile = \"mods/" + name + ".pw.toml\"\nhash = \"" +
                     sha256_of(meta) + "\"\nmetafile = true\n";
        }
        table.put("/pack/index.toml", index);
        index_hash = claimed.value_or(sha256_of(index));
        gate.put(PACK_TOML,
                 "name = \"P\"\n[index]\nfile = \"index.toml\"\nhash-format = \"sha256\"\n"
                 "hash = \"" +
                     index_hash + "\"\n[versions]\nminecraft = \"small-a\"\n");
    }
    shared::packwiz::build::Hosts hosts() const {
        shared::packwiz::build::Hosts h;
        h.game_manifest_url = base + "/game/manifest.json";
        return h;
    }
    // A copy of the pack as served now, provisioned in an earlier run and stored
    // under `url`.
    void store_provisioned_copy(const std::string& url) {
        auto built = shared::packwiz::build::generate_packwiz_instance(
            data_dir(), pack_url, "Pack", {}, PROVISION_MICROSOFT, std::nullopt, hosts());
        ASSERT_TRUE(built) << built.error().debug();
        InstanceStorage store;
        ASSERT_TRUE(store.add_packwiz_instance(built->version_info, url, built->index_hash,
                                               PROVISION_MICROSOFT, std::nullopt, config));
    }

    Services services() override {
        Services s = MainScreenTest::services();
        s.sync.assets_base_url = base + "/objects";
        s.packwiz = hosts();
        return s;
    }
    bool idle() const override {
        return MainScreenTest::idle() && !app->packwiz_provision_state.task;
    }
    std::optional<nlohmann::json> stored_record() const {
        const fs::path meta = data_dir() / "instances" / "Pack" / "meta.json";
        if (!fs::exists(meta)) return std::nullopt;
        return nlohmann::json::parse(read_file(meta));
    }
    fs::path game_dir() const { return data_dir() / "instances" / "Pack" / "minecraft"; }

    std::string pack_url, index_hash;
    test_support::SmallInstance game;
    VersionInfo entry;
};

// A pack named only by the manifest is built on the first download-and-launch
// request; the waiting request then syncs the stored instance.
TEST_F(PackwizProvision, ARemotePackIsBuiltOnRequestThenSynced) {
    start();
    auto f = settle();
    EXPECT_EQ(line_text(f), "<none>") << "a remote packwiz entry has no status line";
    EXPECT_EQ(server.requests("/pack/pack.toml"), 0u) << "nothing is built before a request";

    app->launch_state.launch_requested = true;
    app->provision_for_launch_request();
    f = draw_only();
    EXPECT_EQ(line_text(f), "Preparing packwiz pack...");
    f = settle();

    const auto record = stored_record();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["manifest_url"], pack_url);
    EXPECT_EQ((*record)["packwiz_index_hash"], index_hash);
    EXPECT_EQ((*record)["status"], "UpToDate") << "the waiting request synced it";
    EXPECT_FALSE((*record)["version_info"].contains("packwiz_url"));
    EXPECT_EQ(app->instance_sync_state.sync_status, SyncStatus::Synced);
    EXPECT_EQ(line_text(f), "Instance up-to-date");
    EXPECT_EQ(read_file(game_dir() / "mods" / "a.jar"), "mod a");
    EXPECT_EQ(read_file(game_dir() / "config" / "pack.cfg"), "pack config");
    EXPECT_EQ(read_file(data_dir() / "versions" / "small-a" / "small-a.jar"),
              "client jar of small-a");
    EXPECT_TRUE(app->packwiz_provision_state.attempted.contains("Pack"));
    EXPECT_FALSE(app->packwiz_provision_state.error);
}

// A stored pack whose index changed is rebuilt when first selected; a launch request
// made meanwhile waits, then syncs the new build, not the old one.
TEST_F(PackwizProvision, AChangedPackIsRebuiltWhileALaunchRequestWaits) {
    store_provisioned_copy(pack_url);
    const std::string old_hash = index_hash;
    serve_pack({{"b", "mod b"}});
    ASSERT_NE(index_hash, old_hash);
    test_support::write_file(game_dir() / "mods" / "a.jar", "mod a");
    gate.hold(PACK_TOML);
    start(true);
    ASSERT_TRUE(gate.wait_arrivals(1, PACK_TOML));
    ASSERT_TRUE(frames_until([&] {
        return app->metadata_state.get_version_metadata(app->config) != nullptr &&
               !app->manifest_state.fetch_task;
    }));
    app->launch_state.launch_requested = true;
    for (int i = 0; i < 5; ++i) {
        auto f = frame();
        EXPECT_EQ(line_text(f), "Preparing packwiz pack...");
        EXPECT_FALSE(app->instance_sync_state.sync_task) << "the request waits";
    }
    EXPECT_TRUE(app->packwiz_provision_state.task);

    gate.release();
    ASSERT_TRUE(frames_until(
        [&] { return idle() && app->instance_sync_state.sync_status == SyncStatus::Synced; }));
    const auto record = stored_record();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["packwiz_index_hash"], index_hash);
    EXPECT_EQ((*record)["status"], "UpToDate");
    EXPECT_EQ(read_file(game_dir() / "mods" / "b.jar"), "mod b");
    EXPECT_FALSE(fs::exists(game_dir() / "mods" / "a.jar")) << "the old build's mod goes";
    int records = 0;
    for (const auto& r : app->instance_storage.instances) records += r.get_name() == "Pack";
    EXPECT_EQ(records, 1) << "the new build replaces the old record";
    // Asked once per start: later frames leave the pack alone.
    const auto asked = server.requests("/pack/pack.toml");
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(server.requests("/pack/pack.toml"), asked);
}

// A sync of the old build that still runs when the new build arrives is cancelled:
// its success would mark the new build as complete.
TEST_F(PackwizProvision, ANewBuildCancelsASyncOfTheOldOne) {
    store_provisioned_copy(pack_url);
    serve_pack({{"b", "mod b"}});
    gate.hold(PACK_TOML);
    gate.hold(MOD_A);
    start(true);
    ASSERT_TRUE(gate.wait_arrivals(1, PACK_TOML));
    ASSERT_TRUE(frames_until([&] {
        return app->metadata_state.get_version_metadata(app->config) != nullptr &&
               !app->manifest_state.fetch_task;
    }));
    frame();  // the top bar is drawn before the metadata is taken
    ASSERT_TRUE(launcher::app::widgets::recorder().click("Sync instance", {}));
    ASSERT_TRUE(frames_until([&] { return app->instance_sync_state.sync_task.has_value(); }));
    ASSERT_TRUE(gate.wait_arrivals(1, MOD_A));

    gate.release(PACK_TOML);
    ASSERT_TRUE(frames_until([&] { return !app->provisioning(); }));
    EXPECT_FALSE(app->instance_sync_state.sync_task);
    gate.release();
    ASSERT_TRUE(frames_until([&] { return idle(); }));
    for (int i = 0; i < 3; ++i) frame();
    const auto record = stored_record();
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["packwiz_index_hash"], index_hash);
    EXPECT_EQ((*record)["status"], "Outdated");
    EXPECT_NE(app->instance_sync_state.sync_status, SyncStatus::Synced);
}

// A stored pack is left as it is when its index is unchanged or its host cannot be
// reached; neither builds anything nor shows an error.
TEST_F(PackwizProvision, AStoredPackIsKeptWhenUnchangedOrUnreachable) {
    struct Case {
        const char* what;
        std::string stored_url;
        std::size_t pack_requests;
    };
    const std::vector<Case> cases = {
        {"unchanged", pack_url, 1},
        {"unreachable",
         "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/pack/pack.toml", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data_dir());
        store_provisioned_copy(c.stored_url);
        const std::string meta = read_file(data_dir() / "instances" / "Pack" / "meta.json");
        const auto before_pack = server.requests("/pack/pack.toml");
        const auto before_index = server.requests("/pack/index.toml");
        start();
        auto f = settle();
        EXPECT_TRUE(app->packwiz_provision_state.attempted.contains("Pack"));
        EXPECT_FALSE(app->packwiz_provision_state.error);
        EXPECT_EQ(line_text(f), "Instance not synced");
        EXPECT_EQ(server.requests("/pack/pack.toml") - before_pack, c.pack_requests);
        EXPECT_EQ(server.requests("/pack/index.toml"), before_index) << "no build ran";
        EXPECT_EQ(read_file(data_dir() / "instances" / "Pack" / "meta.json"), meta);
        for (int i = 0; i < 3; ++i) frame();
        EXPECT_EQ(server.requests("/pack/pack.toml") - before_pack, c.pack_requests)
            << "not asked again";
        app.reset();
    }
}

// A failing pack shows its error on the status line while it is selected, stores
// nothing and is not retried by itself; the next request clears the error while it
// runs, and so does "🔄".
TEST_F(PackwizProvision, AFailingPackShowsItsErrorWhileItIsSelected) {
    struct Case {
        const char* what;
        std::function<void()> set;
        std::string error;  // empty: any text
    };
    const std::string wrong(64, '0');
    const std::vector<Case> cases = {
        {"index hash mismatch",
         [&] {
             serve_pack({{"a", "mod a"}}, wrong);
         },
         "index.toml hash mismatch (expected " + wrong + ", got "},
        {"unreachable host",
         [&] {
             entry.packwiz_url = "http://127.0.0.1:" + std::to_string(test_support::closed_port()) +
                                 "/pack/pack.toml";
             serve_manifest({game.info, entry});
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        config.selected_instance_name = "Pack";
        start();
        settle();
        app->provision_for_launch_request();
        auto f = settle();
        ASSERT_TRUE(app->packwiz_provision_state.error);
        const std::string error = app->packwiz_provision_state.error->text;
        const std::string line = "Error creating packwiz instance: " + error;
        EXPECT_EQ(app->packwiz_provision_state.error->name, "Pack");
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(line_text(f), line);
        EXPECT_FALSE(stored_record());
        const auto asked = server.requests("/pack/pack.toml");
        for (int i = 0; i < 3; ++i) f = frame();
        EXPECT_EQ(server.requests("/pack/pack.toml"), asked) << "not retried by itself";
        EXPECT_EQ(line_text(f), line);

        // Another instance has its own line; the pack's error comes back with the pack.
        launcher::app::widgets::recorder().choose("instances", "A");
        f = settle();
        EXPECT_EQ(line_text(f), "Instance not synced");
        launcher::app::widgets::recorder().choose("instances", "Pack");
        f = settle();
        EXPECT_EQ(line_text(f), line);
        EXPECT_EQ(server.requests("/pack/pack.toml"), asked);

        app->provision_for_launch_request();
        f = draw_only();
        EXPECT_FALSE(app->packwiz_provision_state.error) << "cleared by the next start";
        EXPECT_EQ(line_text(f), "Preparing packwiz pack...");
        f = settle();
        EXPECT_EQ(line_text(f), line);

        click("🔄");
        frame();
        f = settle();
        EXPECT_FALSE(app->packwiz_provision_state.error) << "cleared by a refresh";
        EXPECT_EQ(line_text(f), "<none>");
        app.reset();
    }
}

// What a provisioning run writes to the log, case by case: nothing for a pack that is
// unchanged or offline with a stored copy, one line per build and one per failure.
TEST_F(PackwizProvision, EachRunLogsWhatTheProvisioningDid) {
    using launcher::app::packwiz_provision_state::provision;
    using launcher::app::packwiz_provision_state::ProvisionRun;
    using Outcome = launcher::app::packwiz_provision_state::Outcome;
    const std::string closed =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/pack/pack.toml";
    const std::string wrong(64, '0');
    const std::string building = "Provisioning packwiz instance Pack from " + pack_url;
    struct Case {
        const char* what;
        std::string url;
        bool stored;                         // a stored copy with the pack's current hash
        std::optional<std::string> claimed;  // what pack.toml claims, when not the truth
        std::size_t outcome;                 // the Outcome's index
        std::vector<std::string> info;
        std::string error_start;  // empty: no error line
    };
    const std::vector<Case> cases = {
        {"unchanged", pack_url, true, std::nullopt, 0, {}, ""},
        {"offline with a stored copy", closed, true, std::nullopt, 0, {}, ""},
        {"offline without one",
         closed,
         false,
         std::nullopt,
         2,
         {},
         "Failed to fetch pack.toml for Pack:\n"},
        {"new", pack_url, false, std::nullopt, 1, {building}, ""},
        {"changed, fails to build",
         pack_url,
         true,
         wrong,
         2,
         {building},
         "Failed to provision packwiz instance Pack:\n"},
    };
    serve_pack({{"a", "mod a"}});
    const std::string current = index_hash;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve_pack({{"a", "mod a"}}, c.claimed);
        net_test::LogCapture log("launcher::app::packwiz_provision_state");
        ProvisionRun run{
            .name = "Pack",
            .url = c.url,
            .stored_index_hash = c.stored ? std::optional<std::string>(current) : std::nullopt,
            .launcher_dir = data_dir(),
            .auth_backend = PROVISION_MICROSOFT,
            .recommended_xmx = std::nullopt,
            .other_names = {},
            .hosts = hosts()};
        const auto result = provision(std::move(run));
        EXPECT_EQ(result.outcome.value.index(), c.outcome);
        EXPECT_EQ(result.name, "Pack");
        EXPECT_EQ(result.url, c.url);
        EXPECT_EQ(log.texts(spdlog::level::info), c.info);
        const auto errors = log.texts(spdlog::level::err);
        if (c.error_start.empty()) {
            EXPECT_EQ(errors, std::vector<std::string>{});
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind(c.error_start, 0), 0u) << errors[0];
            // The debug form goes to the log; the outcome keeps only the display text.
            const auto* failed = std::get_if<Outcome::Failed>(&result.outcome.value);
            ASSERT_NE(failed, nullptr);
            EXPECT_NE(errors[0], failed->text);
        }
        EXPECT_EQ(log.records().size(), c.info.size() + errors.size()) << "nothing else";
    }
}

TEST(PackwizServerOverrides, TheManifestEntryWinsEachValueOnItsOwn) {
    const evm::AuthBackend ely{evm::ElyByAuthBackend{"id", "secret"}};
    struct Case {
        std::optional<evm::AuthBackend> entry_backend, stored_backend, backend;
        std::optional<std::string> entry_xmx, stored_xmx, xmx;
    };
    const std::vector<Case> cases = {
        {PROVISION_MICROSOFT, ely, PROVISION_MICROSOFT, std::nullopt, "4096M", "4096M"},
        {std::nullopt, ely, ely, "2048M", "4096M", "2048M"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        LocalInstance instance;
        instance.version_info.packwiz_auth_backend = c.entry_backend;
        instance.version_info.packwiz_recommended_xmx = c.entry_xmx;
        instance.packwiz_auth_backend = c.stored_backend;
        instance.packwiz_recommended_xmx = c.stored_xmx;
        const auto [backend, xmx] = server_overrides(instance);
        EXPECT_EQ(backend, c.backend);
        EXPECT_EQ(xmx, c.xmx);
    }
}

}  // namespace
