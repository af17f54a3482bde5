// The new-instance window driven frame by frame, headless, with the game maker's
// manifest and the loaders' documents served by a fake on 127.0.0.1.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "launcher/app/launcher_app.hpp"
#include "launcher/app/new_instance_state.hpp"
#include "shared/files/hashing.hpp"
#include "shared/http/http.hpp"
#include "support/digests.hpp"
#include "support/fake_forge_installer.hpp"
#include "support/fake_server.hpp"
#include "support/fixtures.hpp"
#include "support/net_test_support.hpp"
#include "support/offline_services.hpp"
#include "support/required_tools.hpp"
#include "support/served_panel.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::app::NewInstanceState;
using launcher::app::new_instance_state::AllVersionsMetadata;
using launcher::app::new_instance_state::CreateStatus;
using launcher::app::new_instance_state::LoaderHosts;
using launcher::app::new_instance_state::PerVersionMetadata;
using launcher::app::widgets::Kind;
using launcher::app::widgets::Recorded;
using test_support::read_file;
using M = launcher::lang::LangMessage::Kind;

// Widgets are found by their visible label, so expected texts are taken from the launcher's own
// language table instead of being repeated in the tests.
std::string text(M kind) {
    return launcher::lang::LangMessage(kind).to_string(launcher::lang::Lang::English);
}
using test_support::fixture_text;
using test_support::sha1_of;

// Returns what the user sees in the combo, in display order, which may carry marks such as
// "(latest)" that the chosen value lacks.
std::vector<std::string> item_texts(const Recorded& combo) {
    std::vector<std::string> out;
    for (const auto& i : combo.items) out.push_back(i.text);
    return out;
}
// The labels and buttons of a frame, in order.
std::vector<std::string> texts(const std::vector<Recorded>& frame) {
    std::vector<std::string> out;
    // Text fields and combos are left out, so a test that compares this list has to look for those
    // separately with find().
    for (const auto& w : frame)
        if (w.kind == Kind::Label || w.kind == Kind::Button) out.push_back(w.label);
    return out;
}

// The gate is addressed by this path, so serving, holding and counting must all use the same
// string.
const std::string PROMOTIONS = "/net/minecraftforge/forge/promotions_slim.json";

// Drives NewInstanceState by hand: draw() takes in finished fetches and renders, then
// apply_intents() starts what the widgets asked for. Most documents sit in `table`, where a test
// can replace them while the server runs; the promotions go through `gate`, which can hold a reply
// back.
class NewInstanceWindow : public test_support::ServedPanelTest {
  protected:
    void SetUp() override {
        ServedPanelTest::SetUp();
        // The promotions may be held back, to keep the all-versions task running.
        gate.serve(server, PROMOTIONS, fixture_text("loaders/forge_promotions_slim.json"),
                   "application/json");
        // The gated handler is registered before the start. The table is filled afterwards,
        // because small_manifest() writes the server's base address into the document.
        start_server();
        vanilla_doc = fixture_text("mojang/versions/1.20.1.json");
        table.put("/v1/1.20.1.json", vanilla_doc);
        table.put("/mc/game/version_manifest_v2.json", small_manifest());
        table.put("/net/minecraftforge/forge/maven-metadata.json",
                  fixture_text("loaders/forge_maven_metadata.json"));
        table.put("/releases/net/neoforged/neoforge/maven-metadata.xml",
                  fixture_text("loaders/neoforge_maven_metadata.xml"));
        table.put("/v2/versions/loader/1.20.1",
                  fixture_text("loaders/fabric_loader_listing_1.20.1.json"));
        // 1.21.1 borrows the listing of 1.20.1; the tests need only some Fabric versions to exist
        // for it.
        table.put("/v2/versions/loader/1.21.1",
                  fixture_text("loaders/fabric_loader_listing_1.20.1.json"));
        // An empty array is a valid answer meaning no Fabric for this snapshot, which differs from
        // a failed request.
        table.put("/v2/versions/loader/24w14a", "[]");
        hosts.game_manifest_url = base + "/mc/game/version_manifest_v2.json";
        hosts.fabric_meta_base = base;
        hosts.forge = {base, base, base};
        hosts.installer.java_search = {};
        // Keeps a Java download on this machine: it meets a closed port and fails.
        hosts.installer.java_download.api_base =
            "http://127.0.0.1:" + std::to_string(test_support::closed_port());
        // The window works on a copy, so a test can break state.hosts and later restore it from
        // the untouched `hosts`.
        state.hosts = hosts;
        config = launcher::config::Config::defaults();
    }
    void stop_tasks() override {
        // The state goes first so that its tasks are given up before the join; joining first would
        // wait for work that nobody had cancelled. The pool exists only in tests that create one.
        state = {};
        if (pool) pool->join();
    }

    // The real manifest cut to a few versions, 1.20.1's file served here.
    std::string small_manifest() const {
        auto doc = nlohmann::json::parse(fixture_text("mojang/version_manifest_v2.json"));
        nlohmann::json kept = nlohmann::json::array();
        for (auto& v : doc["versions"]) {
            const std::string id = v["id"];
            // Only this entry is redirected to the fake server, so it is the one version that
            // tests here create. Its digest must be that of the served file.
            if (id == "1.20.1") {
                v["url"] = base + "/v1/1.20.1.json";
                v["sha1"] = sha1_of(fixture_text("mojang/versions/1.20.1.json"));
            }
            // Entries keep the manifest's order: 1.21.1, 24w14a, 1.20.1, 1.12.2, 1.7.10. Tests
            // rely on it, one of them by using index 2 for 1.20.1.
            if (id == "1.21.1" || id == "24w14a" || id == "1.20.1" || id == "1.12.2" ||
                id == "1.7.10")
                kept.push_back(v);
        }
        doc["versions"] = kept;
        return doc.dump();
    }
    // Work goes to the harness's executor unless the test has created `pool`, so a test that needs
    // a creation to run beside the frames must create the pool before clicking.
    launcher::app::panel::Context context() {
        return {pool ? launcher::app::panel::Executor(pool->get_executor()) : h.executor(), h.gui,
                config};
    }
    // The hosts are handed over when the task starts, so a test has to change state.hosts before
    // calling this.
    void start_loading() {
        state.all_versions_task = launcher::app::new_instance_state::fetch_all_metadata(
            context().executor, h.gui, state.hosts);
    }
    void draw() {
        // Finished fetches are taken in before rendering, so a result appears in the same frame
        // that notices it.
        state.update_metadata();
        state.render_new_instance_window(launcher::lang::Lang::English, taken);
    }
    // One frame, then what it asked for.
    std::vector<Recorded> frame() {
        // The frame is recorded before its intents are applied. A task started by a click is
        // therefore first visible in the next frame, which is why several tests draw twice.
        auto f = h.step([this] { draw(); });
        state.apply_intents(context(), taken);
        return f;
    }
    std::vector<Recorded> draw_only() {
        // Unlike frame(), this lets no pending work run, so a test can look at the window while a
        // task is still under way.
        auto f = h.draw_only([this] { draw(); });
        state.apply_intents(context(), taken);
        return f;
    }
    // Frames until the window's tasks have ended.
    std::vector<Recorded> settle() {
        // Intents are applied inside the loop too, so a fetch that a frame asks for is started and
        // waited for. The creation task is not part of the condition.
        EXPECT_TRUE(h.step_until(
            [&] {
                draw();
                state.apply_intents(context(), taken);
            },
            [&] { return !state.all_versions_task && !state.per_version_task; }));
        return frame();
    }
    // Loads, picks the game version and settles.
    std::vector<Recorded> choose_version(const std::string& version) {
        // The lists are loaded only once; later calls in a test just change the version, which
        // keeps the request counts meaningful.
        if (!state.all_versions_metadata.value) {
            start_loading();
            settle();
        }
        launcher::app::widgets::recorder().choose("versions", version);
        // This frame turns the choice into a per-version fetch. Until that task exists, the
        // condition in settle() already holds and there would be nothing to wait for.
        frame();
        return settle();
    }
    std::vector<Recorded> choose(std::string_view combo, std::string_view item) {
        // The recorder stores the choice and the next frame's combo picks it up, so the returned
        // frame already shows the effect.
        launcher::app::widgets::recorder().choose(combo, item);
        return frame();
    }
    std::vector<Recorded> type_name(std::string_view name) {
        launcher::app::widgets::recorder().type("instance_name", name);
        return frame();
    }

    LoaderHosts hosts;
    launcher::config::Config config;
    NewInstanceState state;
    // Stands in for the store's instance names. The mixed case and the Cyrillic entry are there
    // for the comparison that ignores case.
    std::vector<std::string> taken{"Other", "My Pack", "Мой Пак"};
    std::string vanilla_doc;
};

TEST_F(NewInstanceWindow, LoadsTheGameVersionsThenTheLoadersOfTheChosenOne) {
    start_loading();
    // Before the documents arrive: the name row and the loading text only.
    auto f = draw_only();
    EXPECT_EQ(texts(f),
              (std::vector<std::string>{text(M::NewInstanceName), text(M::LoadingMetadata)}));
    ASSERT_NE(find(f, "instance_name", Kind::TextField), nullptr);
    EXPECT_EQ(find(f, "versions", Kind::Combo), nullptr);

    f = settle();
    ASSERT_EQ(state.all_versions_metadata.kind,
              decltype(state.all_versions_metadata)::Kind::Loaded);
    const Recorded* versions = find(f, "versions", Kind::Combo);
    ASSERT_NE(versions, nullptr);
    // Nothing is preselected: the user must pick a game version before the loader row appears.
    EXPECT_EQ(versions->value, "");
    EXPECT_EQ(item_texts(*versions),
              (std::vector<std::string>{"1.21.1", "24w14a", "1.20.1", "1.12.2", "1.7.10"}));
    // No game version yet: no loader row.
    EXPECT_EQ(find(f, "loaders", Kind::Combo), nullptr);
    // These four documents make up the load, and drawing many frames meanwhile must not ask for
    // any of them again.
    for (const char* path :
         {"/mc/game/version_manifest_v2.json", "/net/minecraftforge/forge/maven-metadata.json",
          "/net/minecraftforge/forge/promotions_slim.json",
          "/releases/net/neoforged/neoforge/maven-metadata.xml"})
        EXPECT_EQ(server.requests(path), 1u) << path;

    // A game version that no loader knows offers Vanilla only.
    f = choose_version("24w14a");
    ASSERT_NE(find(f, "loaders", Kind::Combo), nullptr);
    EXPECT_EQ(find(f, "loaders", Kind::Combo)->value, "Vanilla");
    EXPECT_EQ(item_texts(*find(f, "loaders", Kind::Combo)), std::vector<std::string>{"Vanilla"});
    EXPECT_EQ(find(f, "loader_versions", Kind::Combo), nullptr);

    f = choose_version("1.20.1");
    EXPECT_EQ(find(f, "versions", Kind::Combo)->value, "1.20.1");
    // NeoForge is missing here and present for 1.21.1 below, so the choice follows the loaders'
    // own metadata and is not a fixed list.
    EXPECT_EQ(item_texts(*find(f, "loaders", Kind::Combo)),
              (std::vector<std::string>{"Vanilla", "Fabric", "Forge"}));
    f = choose_version("1.21.1");
    EXPECT_EQ(item_texts(*find(f, "loaders", Kind::Combo)),
              (std::vector<std::string>{"Vanilla", "Fabric", "Forge", "NeoForge"}));
    // Requested once although several frames were drawn with this version chosen: the fetch
    // belongs to the change of version, not to the frame.
    EXPECT_EQ(server.requests("/v2/versions/loader/1.20.1"), 1u);
}

TEST_F(NewInstanceWindow, WithoutAConnectionItOffersRetryAndKeepsTheTextWhileItRuns) {
    const LoaderHosts offline = test_support::offline_loader_hosts();
    state.hosts = offline;
    net_test::LogCapture logs("launcher::app::new_instance_state");
    start_loading();
    auto f = settle();
    EXPECT_EQ(texts(f), (std::vector<std::string>{text(M::NewInstanceName),
                                                  text(M::MetadataErrorOffline), text(M::Retry)}));
    EXPECT_TRUE(logs.texts(spdlog::level::err).empty()) << "a lost connection is not logged";

    // The service is back; the retry runs: the text stays until its result.
    state.hosts = hosts;
    ASSERT_TRUE(launcher::app::widgets::recorder().click(text(M::Retry)));
    // The first frame takes the click and starts the retry. The second one is drawn with the task
    // still running and must keep the old error text.
    draw_only();
    ASSERT_TRUE(state.all_versions_task.has_value());
    f = draw_only();
    EXPECT_NE(find(f, text(M::MetadataErrorOffline)), nullptr);
    f = settle();
    EXPECT_NE(find(f, "versions", Kind::Combo), nullptr);

    // A per-version fetch without a connection, and its own Retry.
    state.hosts.fabric_meta_base = offline.fabric_meta_base;
    f = choose_version("1.20.1");
    EXPECT_EQ(texts(f).back(), text(M::Retry));
    EXPECT_NE(find(f, text(M::MetadataErrorOffline)), nullptr);
    // Without the per-version result the window cannot tell whether Fabric is available, so it
    // shows no loader row at all.
    EXPECT_EQ(find(f, "loaders", Kind::Combo), nullptr);
    state.hosts.fabric_meta_base = hosts.fabric_meta_base;
    ASSERT_TRUE(launcher::app::widgets::recorder().click(text(M::Retry)));
    frame();
    f = settle();
    EXPECT_NE(find(f, "loaders", Kind::Combo), nullptr);
}

TEST_F(NewInstanceWindow, ABrokenDocumentIsAnErrorThatIsLogged) {
    // The XML breaks off in the middle. The other three documents are fine, yet one unreadable
    // document fails the whole load.
    table.put("/releases/net/neoforged/neoforge/maven-metadata.xml", "<metadata><versioning>");
    net_test::LogCapture logs("launcher::app::new_instance_state");
    start_loading();
    auto f = settle();
    EXPECT_EQ(texts(f), (std::vector<std::string>{text(M::NewInstanceName),
                                                  text(M::MetadataFetchError), text(M::Retry)}));
    const auto errors = logs.texts(spdlog::level::err);
    // One entry for one failure, however many frames show it, unlike the lost connection in the
    // test above, which logs none.
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix check; the details
    // after the line break are left open.
    EXPECT_EQ(errors[0].rfind("Error getting metadata:\n", 0), 0u) << errors[0];
}

// One failure ends the task at once, without waiting for the documents still coming.
TEST_F(NewInstanceWindow, TheFirstFailureEndsTheLoadAndDropsTheOthers) {
    gate.hold(PROMOTIONS);
    // This fetch fails at once while the promotions hang, so the load can return only if it gives
    // up the held fetch.
    table.put("/net/minecraftforge/forge/maven-metadata.json", "not json");
    std::stop_source stop;
    // Called directly and not through the window, so it blocks the test thread until the load has
    // ended.
    auto got = launcher::app::new_instance_state::fetch_all_versions(hosts, stop.get_token());
    ASSERT_FALSE(got);
    // Stopping the remaining fetches gives them cancellation errors of their own. None of those
    // may replace the error that caused the stop.
    EXPECT_FALSE(shared::is_cancelled(got.error())) << got.error().debug();
    // The broken document's error, not one of the stopped fetches.
    EXPECT_NE(got.error().debug().find("maven-metadata.json"), std::string::npos)
        << got.error().debug();
    // The held promotions were never answered: the failure did not wait for them.
    EXPECT_EQ(gate.answered(PROMOTIONS), 0);

    // Cancelled from outside while a document is held: it ends as well.
    table.put("/net/minecraftforge/forge/maven-metadata.json",
              fixture_text("loaders/forge_maven_metadata.json"));
    // The first load may or may not have reached the held path before it was stopped, so the
    // second one is counted from here and not from zero.
    const int before = gate.arrivals(PROMOTIONS);
    std::optional<shared::Result<AllVersionsMetadata>> cancelled;
    // The call blocks until it is stopped, so it needs a thread of its own while this one requests
    // the stop.
    std::thread worker([&] {
        cancelled = launcher::app::new_instance_state::fetch_all_versions(hosts, stop.get_token());
    });
    // Waiting for the arrival makes sure that the stop hits a request in flight and not a load
    // that has yet to begin.
    EXPECT_TRUE(gate.wait_arrivals(before + 1, PROMOTIONS));
    stop.request_stop();
    // `cancelled` is written by the worker, so it may be read only after this join.
    worker.join();
    ASSERT_TRUE(cancelled && !*cancelled);
    EXPECT_TRUE(shared::is_cancelled(cancelled->error())) << cancelled->error().debug();
}

// The loader version combo over hand-made documents: Forge's promoted versions, the
// defaults, and a change of loader.
TEST_F(NewInstanceWindow, ForgePreselectsTheRecommendedVersionAndMarksThePromotedOnes) {
    using Kind0 = decltype(state.all_versions_metadata)::Kind;
    AllVersionsMetadata all;
    for (const char* id : {"1.20.1", "1.7.10", "1.21.1", "1.16.5"})
        all.vanilla_manifest.versions.push_back({.id = id});
    // Each list runs from older to newer with the game version in front; the combo shows it
    // reversed and without that prefix, so 1.20.1-47.0.1 becomes 47.0.1 at the bottom.
    all.forge_maven_metadata.versions = {
        {"1.20.1", {"1.20.1-47.0.1", "1.20.1-47.3.0", "1.20.1-47.4.0"}},
        {"1.7.10", {"1.7.10-10.13.2", "1.7.10-10.13.4"}},
        {"1.21.1", {"1.21.1-52.0.1", "1.21.1-52.0.40"}},
        {"1.16.5", {"1.16.5-36.2.0", "1.16.5-36.2.39"}}};
    // Keys join the game version and the kind of promotion, while the values are bare Forge
    // versions, so matching them with the list above means dropping the prefix there.
    all.forge_promotions.promos = {{"1.20.1-recommended", "47.3.0"},
                                   {"1.20.1-latest", "47.4.0"},
                                   {"1.7.10-recommended", "10.13.4"},
                                   {"1.7.10-latest", "10.13.4"},
                                   {"1.21.1-latest", "52.0.40"}};
    // These belong to 1.21.1 through their leading 21.1, so that game version alone offers
    // NeoForge.
    all.neoforge_maven_metadata.versions = {"21.1.1", "21.1.209"};
    state.all_versions_metadata = {Kind0::Loaded, std::move(all)};

    // `chosen` is the bare version that must be preselected, `shown` the combo's texts from top to
    // bottom with their marks.
    struct Case {
        std::string game, chosen;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"1.20.1", "47.3.0", {"47.4.0 (latest)", "47.3.0 (recommended)", "47.0.1"}},
        // Recommended and latest are one version: it is the latest.
        {"1.7.10", "10.13.4", {"10.13.4 (latest)", "10.13.2"}},
        // No recommended version: the latest.
        {"1.21.1", "52.0.40", {"52.0.40 (latest)", "52.0.1"}},
        // No promotions: the first of the list.
        {"1.16.5", "36.2.39", {"36.2.39", "36.2.0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.game);
        state.params.game_version = c.game;
        state.params.loader_name = "Vanilla";
        // Cleared by hand because the game version is set directly here. A version left over from
        // the previous case would keep the default from being applied.
        state.params.loader_version.clear();
        // Stands for a finished per-version fetch that found no Fabric versions, so the loader row
        // can be drawn without asking a service.
        state.per_version_metadata = {decltype(state.per_version_metadata)::Kind::Loaded,
                                      PerVersionMetadata{}};
        auto f = frame();
        EXPECT_EQ(find(f, "loader_versions", Kind::Combo), nullptr);
        f = choose("loaders", "Forge");
        EXPECT_EQ(find(f, "loaders", Kind::Combo)->value, "Forge");
        const Recorded* versions = find(f, "loader_versions", Kind::Combo);
        ASSERT_NE(versions, nullptr);
        // The default is filled in during the very frame that changes the loader; the combo and
        // the parameters must agree on it.
        EXPECT_EQ(versions->value, c.chosen);
        EXPECT_EQ(state.params.loader_version, c.chosen);
        EXPECT_EQ(item_texts(*versions), c.shown);
        // Picking the shown text sets the version alone.
        f = choose("loader_versions", c.shown.back());
        f = frame();
        // Cuts off a mark such as " (latest)". For an unmarked text like 47.0.1, find() returns
        // npos and substr() keeps the whole string.
        EXPECT_EQ(find(f, "loader_versions", Kind::Combo)->value,
                  c.shown.back().substr(0, c.shown.back().find(' ')));
    }

    // A change of loader empties the version, which takes the new loader's default in
    // the same frame.
    state.params.game_version = "1.21.1";
    // Forge is still selected from the last case, now with a version that is not the default, so a
    // version wrongly kept would be noticed.
    state.params.loader_version = "52.0.1";
    auto f = choose("loaders", "NeoForge");
    EXPECT_EQ(find(f, "loader_versions", Kind::Combo)->value, "21.1.209");
    EXPECT_EQ(item_texts(*find(f, "loader_versions", Kind::Combo)),
              (std::vector<std::string>{"21.1.209", "21.1.1"}));
    // Coming back to Forge gives its default 52.0.40 and not the 52.0.1 set earlier: the choice is
    // not remembered per loader.
    f = choose("loaders", "Forge");
    EXPECT_EQ(find(f, "loader_versions", Kind::Combo)->value, "52.0.40");
    f = choose("loaders", "Vanilla");
    EXPECT_EQ(find(f, "loader_versions", Kind::Combo), nullptr);
    // The parameter has to be emptied along with the combo, or a stale version would go into a
    // vanilla creation.
    EXPECT_EQ(state.params.loader_version, "");
}

TEST_F(NewInstanceWindow, FabricOffersTheServiceListAndANewGameVersionResetsTheLoader) {
    auto f = choose_version("1.20.1");
    f = choose("loaders", "Fabric");
    // The pointer leads into the recorded frame `f`, so it must not be used after `f` is assigned
    // again.
    const Recorded* versions = find(f, "loader_versions", Kind::Combo);
    ASSERT_NE(versions, nullptr);
    const auto listed = shared::loader_generator::fabric::parse_versions_meta(
        fixture_text("loaders/fabric_loader_listing_1.20.1.json"));
    ASSERT_TRUE(listed);
    const auto views = listed->get_versions();
    // Copied into strings so that they can be compared with the combo's texts.
    const std::vector<std::string> expected(views.begin(), views.end());
    EXPECT_EQ(item_texts(*versions), expected);
    // Fabric has no promotions here, so the default is the first entry in the service's order.
    EXPECT_EQ(versions->value, expected.front());

    f = choose_version("1.21.1");
    // 1.21.1 is served the same Fabric listing, so the loader is reset because the game version
    // changed and not because Fabric is missing.
    EXPECT_EQ(state.params.loader_name, "Vanilla");
    EXPECT_EQ(find(f, "loader_versions", Kind::Combo), nullptr);
}

TEST_F(NewInstanceWindow, NamesOfEveryInstanceInAnyCaseAndUnsafeNamesCannotBeCreated) {
    choose_version("1.20.1");
    struct Case {
        std::string name;
        bool exists;
        std::optional<bool> create_enabled;  // none: no button
    };
    // Three outcomes are told apart: an empty or taken name removes the button, a name unfit for a
    // file leaves it disabled, and any other name enables it. The long name has 300 characters,
    // more than the 255 bytes that common file systems allow.
    const std::vector<Case> cases = {
        {"", false, std::nullopt},
        {"New pack", false, true},
        {"My Pack", true, std::nullopt},
        {"my pack", true, std::nullopt},
        {"MY PACK", true, std::nullopt},
        {"мой пак", true, std::nullopt},
        {"My Pack 2", false, true},
        {"a/b", false, false},
        {"..", false, false},
        {".", false, false},
        {std::string(300, 'x'), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto f = type_name(c.name);
        // The checks use a second frame, which is drawn from start to end with the new name
        // already in place.
        f = frame();
        EXPECT_EQ(find(f, text(M::InstanceNameExists)) != nullptr, c.exists);
        const Recorded* create = find(f, text(M::CreateInstance), Kind::Button);
        ASSERT_EQ(create != nullptr, c.create_enabled.has_value());
        if (create) {
            EXPECT_EQ(create->enabled, *c.create_enabled);
        }
    }
}

TEST_F(NewInstanceWindow, ACreationFailingOfflineKeepsTheValuesAndALaterOneClosesTheWindow) {
    // Set by hand because no "+" was clicked here. The creation has to leave it alone on failure
    // and clear it on success.
    state.show_new_instance_window = true;
    choose_version("1.20.1");
    type_name("Fresh");
    // The version file is not reachable at first.
    const std::string url = state.all_versions_metadata.value->vanilla_manifest.versions[2].url;
    state.all_versions_metadata.value->vanilla_manifest.versions[2].url =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/v1/1.20.1.json";
    net_test::LogCapture logs("launcher::app::new_instance_state");
    ASSERT_TRUE(launcher::app::widgets::recorder().click(text(M::CreateInstance)));
    // Starts the creation without letting it run, so the frame below can show the window in its
    // busy state.
    draw_only();
    ASSERT_TRUE(state.create_task.has_value());
    // A vanilla creation shows no long-time warning.
    auto f = draw_only();
    EXPECT_NE(find(f, text(M::CreatingInstance)), nullptr);
    EXPECT_NE(find(f, text(M::Cancel), Kind::Button), nullptr);
    EXPECT_EQ(find(f, text(M::LongTimeWarning)), nullptr);
    EXPECT_EQ(find(f, text(M::CreateInstance)), nullptr);

    h.run_ready();
    // This call takes in the finished task: a failure yields no instance but sets create_status,
    // so the status is checked only afterwards.
    EXPECT_FALSE(state.take_new_instance());
    EXPECT_EQ(state.create_status, CreateStatus::Offline);
    // A failed creation is logged even when the cause is a lost connection, whereas a metadata
    // fetch in the same situation is not.
    EXPECT_EQ(logs.texts(spdlog::level::err).size(), 1u);
    EXPECT_TRUE(state.show_new_instance_window);
    f = frame();
    EXPECT_NE(find(f, text(M::InstanceGenerateErrorOffline)), nullptr);
    EXPECT_EQ(find(f, "instance_name", Kind::TextField)->value, "Fresh");
    EXPECT_EQ(find(f, "versions", Kind::Combo)->value, "1.20.1");

    // Restoring the address is all the second attempt needs; name and version are still those
    // entered before the failure.
    state.all_versions_metadata.value->vanilla_manifest.versions[2].url = url;
    ASSERT_TRUE(launcher::app::widgets::recorder().click(text(M::CreateInstance)));
    draw_only();
    h.run_ready();
    auto created = state.take_new_instance();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id, "1.20.1");
    EXPECT_EQ(created->name, "Fresh");
    // Success also clears the Offline status left by the first attempt, so the window will not
    // open with an old error.
    EXPECT_EQ(state.create_status, CreateStatus::None);
    EXPECT_FALSE(state.show_new_instance_window);
    EXPECT_FALSE(state.take_new_instance()) << "taken once";
    EXPECT_TRUE(fs::exists(data_dir() / "versions_extra" / "Fresh.json"));
}

// Adds nothing to the base fixture; it gives the Forge test a suite name of its own.
class NewForgeInstanceWindow : public NewInstanceWindow {
  protected:
};
bool process_gone(const fs::path& pid_file) {
    const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
    // nobody has waited for still exists, so ESRCH proves that it was reaped as well.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Cancel while the installer runs: the task goes at once, and the installer is killed
// and reaped before the creation's body returns.
TEST_F(NewForgeInstanceWindow, CancelKillsTheRunningInstaller) {
    VORN_REQUIRE_JAVA_STANDINS(test_support::forge_installers().ok);
    table.put("/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar",
              test_support::forge_installers().jars.at("hang"));
    table.put("/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar.sha1",
              test_support::maven_sha1(test_support::forge_installers().jars.at("hang")));
    choose_version("1.20.1");
    choose("loaders", "Forge");
    type_name("Forged");
    // The creation runs beside the frames.
    pool = std::make_unique<boost::asio::thread_pool>(2);
    ASSERT_TRUE(launcher::app::widgets::recorder().click(text(M::CreateInstance)));
    frame();
    ASSERT_TRUE(state.create_task.has_value());
    auto f = frame();
    EXPECT_NE(find(f, text(M::CreatingInstance)), nullptr);
    // Shown for Forge, where an installer has to run; the vanilla test checks that the text is
    // missing there.
    EXPECT_NE(find(f, text(M::LongTimeWarning)), nullptr);

    const fs::path pid_file = data_dir() / ".forge" / "1.20.1-47.3.0" / "installer.pid";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // The appearance of the pid file shows that the installer is running. It is polled against a
    // deadline, so a creation that fails earlier ends the test instead of hanging it.
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(pid_file));

    ASSERT_TRUE(launcher::app::widgets::recorder().click(text(M::Cancel)));
    frame();
    // The window lets go of the task in the frame of the click and does not wait for the installer
    // to die.
    EXPECT_FALSE(state.create_task.has_value());
    f = frame();
    EXPECT_NE(find(f, text(M::CreateInstance), Kind::Button), nullptr);
    EXPECT_EQ(find(f, text(M::LongTimeWarning)), nullptr);
    // Cancelling is the user's choice and not a failure, so no error status may remain.
    EXPECT_EQ(state.create_status, CreateStatus::None);
    // Once the body has returned (a creation that was not stopped would hang here
    // until the suite's time-out), nothing of the installer runs.
    pool->join();
    EXPECT_TRUE(process_gone(pid_file));
    // The extra metadata belongs to a completed creation, so a cancelled one must not leave it
    // behind.
    EXPECT_FALSE(fs::exists(data_dir() / "versions_extra" / "Forged.json"));
    EXPECT_FALSE(state.take_new_instance());
}

// The launcher loads the lists at start; the "+" opens the window, and a created
// instance lands in the store and the instance list.
class NewInstanceOnTheMainScreen : public NewInstanceWindow {};

TEST_F(NewInstanceOnTheMainScreen, TheWindowCreatesAnInstanceTheRowThenLists) {
    // The launcher's own manifest fetch is sent to a closed port, so the requests counted below
    // can come only from the new-instance lists.
    config.selected_version_manifest_url =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/manifest.json";
    auto services = test_support::offline_services();
    // Everything else stays offline; just the services behind this window lead to the fake server.
    services.new_instance = hosts;
    auto app =
        std::make_unique<launcher::app::LauncherApp>(config, false, h.gui, h.executor(), services);
    // The app has started loading the lists in its constructor, before any frame is drawn and
    // before the window is opened.
    EXPECT_TRUE(app->new_instance_state.all_versions_task.has_value());
    // main_screen() updates, draws and applies intents by itself, so the draw() and frame() of the
    // base fixture are not used here.
    const auto draw_app = [&] {
        launcher::app::widgets::begin_window("card", "card");
        app->main_screen();
        launcher::app::widgets::end_window();
    };
    const auto app_frame = [&] { return h.step(draw_app); };
    // A created instance passes from the creation task to the store, which saves it. Waiting for
    // the creation alone could end before the instance is stored.
    const auto idle = [&] {
        const auto& n = app->new_instance_state;
        return !n.all_versions_task && !n.per_version_task && !n.create_task &&
               !app->store_busy() && !app->manifest_state.fetch_task;
    };
    ASSERT_TRUE(h.step_until(draw_app, idle));
    EXPECT_EQ(server.requests("/mc/game/version_manifest_v2.json"), 1u);

    auto& recorder = launcher::app::widgets::recorder();
    ASSERT_TRUE(recorder.click("+"));
    // The first frame takes the click on "+"; the window is looked for in the second.
    app_frame();
    auto f = app_frame();
    ASSERT_NE(find(f, text(M::NewInstance), Kind::Window), nullptr);
    recorder.choose("versions", "1.20.1");
    // Lets the choice start its per-version fetch, so that the wait for idle has a task to wait
    // for.
    app_frame();
    ASSERT_TRUE(h.step_until(draw_app, idle));
    recorder.type("instance_name", "Made here");
    app_frame();
    f = app_frame();
    ASSERT_TRUE(recorder.click(text(M::CreateInstance)));
    app_frame();
    ASSERT_TRUE(h.step_until(draw_app, idle));
    f = app_frame();
    EXPECT_EQ(find(f, text(M::NewInstance), Kind::Window), nullptr) << "closed after success";
    // The instance is looked for in three places: the store in memory, its directory on disk and
    // the combo on the main screen.
    ASSERT_TRUE(app->instance_storage.get_instance("Made here"));
    EXPECT_TRUE(fs::exists(data_dir() / "instances" / "Made here" / "meta.json"));
    EXPECT_EQ(item_texts(*find(f, "instances", Kind::Combo)),
              std::vector<std::string>{"Made here"});

    // The same name again, in other letter case, is refused in the window.
    ASSERT_TRUE(recorder.click("+"));
    app_frame();
    // Here the taken names come from the app's own store, so this shows that the instance just
    // created is already among them.
    recorder.type("instance_name", "MADE HERE");
    app_frame();
    f = app_frame();
    EXPECT_NE(find(f, text(M::InstanceNameExists)), nullptr);
    EXPECT_EQ(find(f, text(M::CreateInstance)), nullptr);
    // The app is destroyed while the harness, whose gui and executor it was given, is still alive.
    app.reset();
}

}  // namespace
