// The main screen driven frame by frame, headless, over a temporary data directory,
// with the manifest, the metadata and the instance files served by fakes.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/app/launcher_app.hpp"
#include "launcher/version/instance_storage.hpp"
#include "support/net_test_support.hpp"
#include "support/served_panel.hpp"
#include "support/small_instance.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::app::ManifestFetchStatus;
using launcher::app::MetadataStatus;
using launcher::app::SyncStatus;
using launcher::app::style::Rgb;
using test_support::read_file;
using test_support::write_file;
namespace colours = launcher::app::panel::colours;

// Expected colour of both packwiz provisioning messages in the status table, the progress one and
// the error one. The other rows use colours of the panel.
constexpr Rgb TEXT = launcher::app::style::TEXT;
using PackError = launcher::app::PackwizProvisionState::Error;

// One name for the path that the gate serves, holds and waits on. The three calls must agree, or a
// hold would not catch the request that the sync makes.
const std::string MAIN_SCREEN_CLIENT_JAR = "/small-a/client.jar";

// Fixture with two served instances, A and B, in one manifest. A test first changes `config`, the
// manifest or the files on disk, then calls start(), and from there reads `app->config`. Two ways
// of going on matter: draw_only() draws and handles input but leaves tasks where they are, so a
// running state can be looked at, while settle() carries the work through to its result.
class MainScreen : public test_support::MainScreenTest {
  protected:
    // The gated route is set up before the server starts, and the instances are built from `base`
    // after it. A test that needs another manifest calls serve_manifest() again before start(), so
    // that the first fetch already gets the replacement.
    void SetUp() override {
        MainScreenTest::SetUp();
        // The client jar of "small-a" may be held back, to keep a sync running.
        gate.serve(server, MAIN_SCREEN_CLIENT_JAR, "client jar of small-a");
        start_server();
        a = test_support::serve_small_instance(table, base, "small-a", "A", home() / "scratch");
        b = test_support::serve_small_instance(table, base, "small-b", "B", home() / "scratch");
        serve_manifest({a.info, b.info});
    }

    // Counts the Java check and the Java download as work too. Without them a wait for idle could
    // end before the Java check has saved the configuration, and what a test reads from the saved
    // file would depend on timing.
    bool idle() const override {
        return MainScreenTest::idle() && !app->java_state.check_task &&
               !app->java_state.download_task;
    }

    // Reads the mark from the disk, not from the app's memory, so it shows what a later start
    // would find. An instance with no meta.json gives "none", which is how the tests tell that a
    // cancelled sync left no mark.
    std::string instance_status(const std::string& name) const {
        const fs::path meta = data_dir() / "instances" / name / "meta.json";
        if (!fs::exists(meta)) return "none";
        return nlohmann::json::parse(read_file(meta))["status"].get<std::string>();
    }
    // The status line: the label in the card drawn between the row and the Java line.
    static std::optional<std::pair<std::string, Rgb>> status_of(const std::vector<Recorded>& f,
                                                                const LauncherApp& app) {
        // The text comes from the app's own status_line(), the label and its colour from what was
        // drawn. The result is empty both when the app has no line and when it has one that the
        // frame does not show, so callers assert that it is there before they compare.
        auto line = app.status_line();
        if (!line) return std::nullopt;
        const std::string text = line->message.to_string(app.config.lang);
        const Recorded* w = find(f, text, Kind::Label);
        if (w == nullptr) return std::nullopt;
        return std::pair{w->label, w->colour};
    }
    // Deletes `name` as a player does: the "-" window, the name, the confirmation, "Delete".
    void delete_in_window(const std::string& name) {
        // The window is opened through its flag, without the "-" button. A draw follows each
        // input, because the next input depends on it: "Delete" is enabled once both the name and
        // the confirmation have been taken. As these are plain draws, tasks do not advance, and
        // the deletion is still waiting when this returns, which the tests with a running sync or
        // fetch rely on.
        app->new_instance_state.show_delete_window = true;
        draw_only();
        launcher::app::widgets::recorder().choose("delete_instances", name);
        draw_only();
        click("I understand that this action is irreversible", "Delete instance");
        draw_only();
        click("Delete", "Delete instance");
        draw_only();
    }

    test_support::SmallInstance a, b;
};

// "Gone" is in neither the manifest nor the local instances, so the selection is dropped in memory
// and in the saved file. With two entries on offer none is picked in its place; a manifest with a
// single entry behaves differently, as the next test shows.
TEST_F(MainScreen, AManifestWithoutTheSelectedNameClearsTheSavedSelection) {
    config.selected_instance_name = "Gone";
    start();
    auto f = settle();
    EXPECT_FALSE(app->config.selected_instance_name);
    EXPECT_TRUE(saved_config()["selected_instance_name"].is_null());
    EXPECT_EQ(app->manifest_state.status, ManifestFetchStatus::fetched());
    const Recorded* combo = find(f, "instances", Kind::Combo);
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(combo->value, "Select instance:");
    EXPECT_EQ(combo->colour, colours::WARNING);
    // Local names first, then the manifest's entries in italics.
    std::vector<launcher::app::widgets::ComboItem> items{{"A", true}, {"B", true}};
    EXPECT_EQ(combo->items, items);
}

TEST_F(MainScreen, AManifestOfOneInstanceSelectsItAndFetchesItsMetadata) {
    // Replaces the two-entry manifest of SetUp before the first fetch. No name is saved
    // beforehand, so the selection of "A" can come from the manifest alone.
    serve_manifest({a.info});
    start();
    auto f = settle();
    EXPECT_EQ(app->config.selected_instance_name, "A");
    EXPECT_EQ(saved_config()["selected_instance_name"], "A");
    ASSERT_TRUE(app->metadata_state.get_version_metadata(app->config));
    EXPECT_TRUE(app->metadata_state.online(app->config));
    auto line = status_of(f, *app);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, (std::pair<std::string, Rgb>{"Instance not synced", colours::WARNING}));
    // A recommended heap size is put in without a save of its own; the next save (here
    // the Java check's) writes it with the rest of the configuration.
    EXPECT_EQ(app->config.xmx.count("A"), 1u);
    EXPECT_EQ(saved_config()["xmx"].count("A"), 1u);
}

TEST_F(MainScreen, SyncButtonSyncsMarksTheInstanceAndShowsItUpToDate) {
    config.selected_instance_name = "A";
    start();
    auto f = settle();
    const Recorded* button = find(f, "Sync instance", Kind::Button);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->enabled);
    click("Sync instance");
    // draw_only() starts the task without advancing it, so the progress window can be seen before
    // the small instance is finished.
    f = draw_only();  // the click starts the sync
    ASSERT_TRUE(app->instance_sync_state.sync_task);
    EXPECT_TRUE(has_window(f, "Instance sync progress"));
    // This frame is drawn with the sync task already present from its beginning, so the button has
    // to be disabled in it.
    f = draw_only();
    EXPECT_FALSE(find(f, "Sync instance", Kind::Button)->enabled);
    f = settle();
    EXPECT_FALSE(has_window(f, "Instance sync progress"));
    EXPECT_EQ(app->instance_sync_state.sync_status, SyncStatus::Synced);
    ASSERT_TRUE(status_of(f, *app));
    EXPECT_EQ(*status_of(f, *app),
              (std::pair<std::string, Rgb>{"Instance up-to-date", colours::SUCCESS}));
    // The paths are relative to the data directory, and the bytes are compared whole, so a file
    // that is missing or cut short fails under its own path.
    for (const auto& [path, bytes] : a.files) {
        EXPECT_EQ(read_file(data_dir() / path), bytes) << path;
    }
    // The mark is checked twice, in meta.json and in the loaded record. If just one were updated,
    // the state shown now and the one found after a restart would differ.
    EXPECT_EQ(instance_status("A"), "UpToDate");
    EXPECT_EQ(app->selected_instance()->status,
              launcher::version::instance_storage::InstanceStatus::UpToDate);

    // Synced: the button asks first, in a window of its own.
    click("Sync instance");
    // For an instance already synced the click opens the window and starts no task, so nothing is
    // overwritten until the player answers there.
    f = frame();
    EXPECT_TRUE(app->instance_sync_state.show_sync_window);
    EXPECT_FALSE(app->instance_sync_state.sync_task);
    EXPECT_TRUE(has_window(f, "Sync instance"));
    EXPECT_NE(find(f, "Warning: this may overwrite such files as configs, server list, etc."),
              nullptr);
    click("Overwrite optional files", "Sync instance");
    f = frame();
    EXPECT_TRUE(app->instance_sync_state.force_overwrite);
    // Changes an optional file after the sync, so the forced one has something to put back: "mine"
    // must become "options of small-a" again.
    write_file(data_dir() / "instances" / "A" / "minecraft" / "config" / "options.txt", "mine");
    // The second argument names the window. The card has a button with the same label, and without
    // the window's name the click would not say which of the two is meant.
    click("Sync instance", "Sync instance");
    f = draw_only();
    EXPECT_FALSE(app->instance_sync_state.show_sync_window);
    ASSERT_TRUE(app->instance_sync_state.sync_task);
    f = settle();
    EXPECT_EQ(read_file(data_dir() / "instances" / "A" / "minecraft" / "config" / "options.txt"),
              "options of small-a")
        << "forced: the optional file is restored";
    EXPECT_TRUE(app->instance_sync_state.force_overwrite) << "kept between syncs";

    // An idle screen asks for no frame at all.
    const auto repaints = h.repaints();
    // Five more frames with nothing left to do must leave the repaint count as it was. A panel
    // that asked for a repaint on every draw would raise it here.
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(h.repaints(), repaints);
    EXPECT_FALSE(h.gui->repaint_deadline());
}

// Walks one app through the states of the status line. The rows share that app and run in order:
// the metadata cache and the sync status carry over from row to row, while the loop resets the
// provisioning state, the selection and the metadata task. A row that depends on the cache or the
// sync status must therefore set it itself or follow one that does.
TEST_F(MainScreen, StatusLineFollowsTheTable) {
    config.selected_instance_name = "A";
    start();
    settle();
    auto md = app->metadata_state.get_version_metadata(app->config);
    ASSERT_TRUE(md);
    struct Row {
        const char* what;
        // Runs after the loop's resets and just before the draw, so what it sets is what the line
        // is computed from.
        std::function<void()> set;
        std::optional<std::pair<std::string, Rgb>> line;  // none: no line
    };
    // Makes the setter for a pair of metadata and sync states. The inner lambda copies `md`, `m`
    // and `s`, since it is called from the loop, long after the parameters of this call are gone.
    auto cached = [&](MetadataStatus m, SyncStatus s) {
        return [this, md, m, s] {
            app->metadata_state.metadata_cache["A"] = {md, m};
            app->instance_sync_state.sync_status = s;
        };
    };
    // Later rows show which state wins. With local metadata or a metadata error the line tells
    // about the metadata although the sync status is Synced; the sync status decides just for
    // Online. In the last row the cache still holds the entry for "A" from the row before, yet
    // with no selection the line is "No metadata".
    const std::vector<Row> rows = {
        {"provisioning",
         [&] {
             // Never run: draw_only runs no task.
             set_pending_provisioning();
         },
         std::pair{std::string("Preparing packwiz pack..."), TEXT}},
        {"pack error",
         [&] {
             // The error carries the name of the pack it belongs to. Here that is the selected
             // "A", so it takes the line.
             app->packwiz_provision_state.error = PackError{"A", "bad pack"};
         },
         std::pair{std::string("Error creating packwiz instance: bad pack"), TEXT}},
        {"another pack's error",
         [&] {
             // The same error for a pack that is not selected must not show. The cache and the
             // sync status are set to known values, so the line that does appear can be told
             // exactly.
             app->packwiz_provision_state.error = PackError{"Pack", "bad pack"};
             app->metadata_state.metadata_cache["A"] = {md, MetadataStatus::Online};
             app->instance_sync_state.sync_status = SyncStatus::Synced;
         },
         std::pair{std::string("Instance up-to-date"), colours::SUCCESS}},
        {"no metadata, task running",
         [&] {
             // The task is started but not advanced by the draw, so the line stays at "Getting
             // metadata...". The loop then drops the task, and the next row, with the same empty
             // cache, reads "No metadata".
             app->metadata_state.metadata_cache.clear();
             app->set_metadata_task();
         },
         std::pair{std::string("Getting metadata..."), colours::PROGRESS}},
        {"no metadata", [&] { app->metadata_state.metadata_cache.clear(); },
         std::pair{std::string("No metadata"), colours::PROGRESS}},
        {"online, not synced", cached(MetadataStatus::Online, SyncStatus::NotSynced),
         std::pair{std::string("Instance not synced"), colours::WARNING}},
        {"online, synced", cached(MetadataStatus::Online, SyncStatus::Synced),
         std::pair{std::string("Instance up-to-date"), colours::SUCCESS}},
        {"online, sync error", cached(MetadataStatus::Online, SyncStatus::Error),
         std::pair{std::string("Error syncing instance"), colours::ERROR}},
        {"online, sync offline", cached(MetadataStatus::Online, SyncStatus::NoConnection),
         std::pair{std::string("No connection to instance sync server"), colours::WARNING}},
        {"local after fetch error", cached(MetadataStatus::LocalFetchError, SyncStatus::Synced),
         std::pair{std::string("Local metadata (fetch error)"), colours::LOCAL}},
        {"local offline", cached(MetadataStatus::LocalOffline, SyncStatus::Synced),
         std::pair{std::string("Local metadata (offline)"), colours::WARNING}},
        {"metadata error", cached(MetadataStatus::Error, SyncStatus::Synced),
         std::pair{std::string("Error getting metadata"), colours::ERROR}},
        {"no instance selected", [&] { app->config.selected_instance_name.reset(); },
         std::pair{std::string("No metadata"), colours::PROGRESS}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Clears what the provisioning rows left behind. A pending pack or an error for "A" would
        // otherwise go on covering the lines of the rows after it.
        app->packwiz_provision_state = {};
        app->config.selected_instance_name = "A";
        app->metadata_state.metadata_task.reset();
        row.set();
        // A plain draw keeps the state just set. If tasks ran here, a real fetch could replace it
        // before the label is looked up.
        auto f = draw_only();
        ASSERT_TRUE(row.line);
        const Recorded* w = find(f, row.line->first, Kind::Label);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->colour, row.line->second);
    }

    // A remote packwiz entry has no line at all.
    auto pack = b.info;
    // The packwiz address alone makes B such an entry. The manifest is put straight into the
    // storage, so no fetch has to run and status_line() can be asked without drawing a frame.
    pack.packwiz_url = base + "/pack.toml";
    app->instance_storage.set_remote_manifest({a.info, pack},
                                              app->config.selected_version_manifest_url);
    app->config.selected_instance_name = "B";
    app->metadata_state.metadata_task.reset();
    EXPECT_FALSE(app->status_line());
}

TEST_F(MainScreen, InstanceComboClosedTextFollowsTheManifestFetch) {
    // Written before start(), so the instance is among those loaded from the disk. It is not in
    // the manifest, which makes it a purely local entry of the list.
    write_file(data_dir() / "instances" / "Local" / "meta.json",
               launcher::version::instance_storage::write_local_instance(
                   {.version_info = {.id = "local-id", .url = "u", .sha1 = "s", .name = "Local"}}));
    config.selected_instance_name = "A";
    start();
    auto f = settle();
    const Recorded* combo = find(f, "instances", Kind::Combo);
    ASSERT_NE(combo, nullptr);
    // "Local" stands before "A", so the list as a whole is not alphabetical: local instances come
    // first. The flag is false for them and true for the manifest's entries.
    std::vector<launcher::app::widgets::ComboItem> items{
        {"Local", false}, {"A", true}, {"B", true}};
    EXPECT_EQ(combo->items, items);
    struct Case {
        ManifestFetchStatus status;
        std::string text;
        Rgb colour;
    };
    // The status is set by hand and then drawn without advancing tasks, so the four states need no
    // real failure. The detail of a failure stays out of the closed text: failed("boom") gives "A
    // (Error fetching)".
    for (const Case& c : std::vector<Case>{
             {ManifestFetchStatus::fetching(), "A (Fetching...)", colours::PROGRESS},
             {ManifestFetchStatus::fetched(), "A", colours::SUCCESS},
             {ManifestFetchStatus::offline(), "A (Offline)", colours::WARNING},
             {ManifestFetchStatus::failed("boom"), "A (Error fetching)", colours::ERROR}}) {
        SCOPED_TRACE(c.text);
        app->manifest_state.status = c.status;
        f = draw_only();
        combo = find(f, "instances", Kind::Combo);
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->value, c.text);
        EXPECT_EQ(combo->colour, c.colour);
    }
    // "📂" shows the instance's game directory.
    click("📂", "card");
    frame();
    ASSERT_FALSE(opened.empty());
    EXPECT_EQ(opened.back(), data_dir() / "instances" / "A" / "minecraft");
}

// Where no program opens a folder (no xdg-open), the player is told so in the status
// area, in the language of the window, until the next action.
TEST_F(MainScreen, AFolderThatCannotBeOpenedIsToldUntilTheNextAction) {
    config.selected_instance_name = "A";
    start();
    settle();
    // The same message in both languages. The loop switches the language while the message is
    // showing, so the text has to be made at each draw and not kept from the moment of the
    // failure.
    const std::string told[] = {"Could not open: no program to open it with, or it failed",
                                "Не удалось открыть: нет программы для открытия, или она не "
                                "сработала"};
    EXPECT_EQ(find(frame(), told[0], Kind::Label), nullptr);
    open_fails = true;
    // Both windows have a "📂" button, and each must report its own failure. The refresh at the end
    // of a round clears the message, so the second round starts without it.
    for (const char* window : {"top_panel", "card"}) {
        SCOPED_TRACE(window);
        click("📂", window);
        frame();
        auto f = draw_only();
        const Recorded* line = find(f, told[0], Kind::Label);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->colour, colours::ERROR);
        app->config.lang = launcher::lang::Lang::Russian;
        EXPECT_NE(find(draw_only(), told[1], Kind::Label), nullptr);
        // Back to English before the refresh, because the check that the message has gone looks
        // for the English text; in Russian it would pass even with the message still there.
        app->config.lang = launcher::lang::Lang::English;
        click("🔄");
        settle();
        EXPECT_EQ(find(draw_only(), told[0], Kind::Label), nullptr);
    }
    // An opener that starts says nothing.
    open_fails = false;
    click("📂", "card");
    frame();
    EXPECT_EQ(find(draw_only(), told[0], Kind::Label), nullptr);
    // Two failed attempts and the one that worked: a path is recorded whether or not the opener
    // succeeds.
    EXPECT_EQ(opened.size(), 3u);
}

// A damaged file of sign-in tokens is set aside when the accounts load, and the player
// is told so in that run; the next start finds the fresh file and says nothing.
TEST_F(MainScreen, ADamagedCredentialFileIsToldInTheRunThatSetsItAside) {
    const std::string told =
        "Saved sign-ins could not be read: the damaged file was kept aside. Sign in again to the "
        "accounts that were in it.";
    // The JSON breaks off inside a string, so it cannot be parsed. The same bytes are expected in
    // the .bak file below, which shows that the damaged file is kept unchanged.
    write_file(data_dir() / "credentials.json", R"({"Vorn Hub":{"x":"cut sh)");
    config.selected_instance_name = "A";
    start();
    settle();
    const auto f = draw_only();
    const Recorded* line = find(f, told, Kind::Label);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->colour, colours::WARNING);
    EXPECT_EQ(read_file(data_dir() / "credentials.json.bak"), R"({"Vorn Hub":{"x":"cut sh)");
    // A refresh takes away the message about a folder that could not be opened, but this one has
    // to outlast it.
    click("🔄");
    settle();
    EXPECT_NE(find(draw_only(), told, Kind::Label), nullptr) << "told for the whole run";

    // The old app is destroyed before the new one starts over the same data directory. The .bak
    // file is still there on this second start, and its presence alone must not bring the message
    // back.
    app.reset();
    start();
    settle();
    EXPECT_EQ(find(draw_only(), told, Kind::Label), nullptr);
}

TEST_F(MainScreen, RefreshShowsGettingMetadataUntilTheNewFetchBringsIt) {
    config.selected_instance_name = "A";
    start();
    settle();
    click("🔄");
    // The click is handled but the fetch does not advance, so the state in between can be seen:
    // the cache is already empty, while the metadata task has to wait for the manifest. That is
    // why the line reads "No metadata" first and "Getting metadata..." a frame later.
    auto f = draw_only();
    EXPECT_EQ(app->manifest_state.status, ManifestFetchStatus::fetching());
    EXPECT_TRUE(app->metadata_state.metadata_cache.empty());
    EXPECT_EQ(line_text(f), "No metadata");
    EXPECT_EQ(find(f, "instances", Kind::Combo)->value, "A (Fetching...)");
    f = frame();  // the manifest came: the metadata task starts
    EXPECT_EQ(line_text(f), "Getting metadata...");
    // The metadata is taken after the line is drawn; the shell's second frame of a
    // wake shows it.
    frame();
    f = draw_only();
    EXPECT_EQ(line_text(f), "Instance not synced");
}

TEST_F(MainScreen, PickingAnotherInstanceSavesCancelsTheSyncAndFetchesItsMetadata) {
    config.selected_instance_name = "A";
    start();
    settle();
    click("Sync instance");
    draw_only();
    ASSERT_TRUE(app->instance_sync_state.sync_task);
    launcher::app::widgets::recorder().choose("instances", "B");
    // One frame takes the choice, writes it to the configuration file and starts the fetch for B.
    // Unlike a refresh, this does not wait for a manifest.
    auto f = draw_only();
    EXPECT_EQ(app->config.selected_instance_name, "B");
    EXPECT_EQ(saved_config()["selected_instance_name"], "B");
    EXPECT_TRUE(app->metadata_state.metadata_task);
    f = settle();
    EXPECT_FALSE(has_window(f, "Instance sync progress"));
    // A cancelled sync is not an error: the status goes back to NotSynced, which is also right for
    // B, as it has not been synced.
    EXPECT_EQ(app->instance_sync_state.sync_status, SyncStatus::NotSynced);
    EXPECT_EQ(instance_status("A"), "none") << "the cancelled sync marks nothing";
    EXPECT_TRUE(app->metadata_state.get_version_metadata(app->config));
}

// A sync cancelled by switching to an instance whose metadata cannot be read still
// ends: its window goes, with the button that would do nothing.
TEST_F(MainScreen, ASyncEndsEvenWhenTheNewSelectionHasNoMetadata) {
    auto broken = b.info;
    // No version file is set up at this path, so B stays in the list but its metadata cannot be
    // fetched.
    broken.url = base + "/missing/version.json";
    serve_manifest({a.info, broken});
    config.selected_instance_name = "A";
    start();
    settle();
    click("Sync instance");
    draw_only();
    ASSERT_TRUE(app->instance_sync_state.sync_task);
    launcher::app::widgets::recorder().choose("instances", "B");
    draw_only();
    // The cancelled sync has to be brought to its end although B has no metadata. If that were
    // done just for an instance with metadata, the task and its progress window would remain.
    auto f = settle();
    EXPECT_FALSE(app->metadata_state.get_version_metadata(app->config));
    EXPECT_FALSE(app->instance_sync_state.sync_task);
    EXPECT_FALSE(has_window(f, "Instance sync progress"));
    EXPECT_EQ(line_text(f), "No metadata");
}

// A sync that goes on while the selection is cleared (deleting another instance)
// marks the instance it synced.
TEST_F(MainScreen, ASuccessMarksTheInstanceThatWasSynced) {
    write_file(data_dir() / "instances" / "Other" / "meta.json",
               launcher::version::instance_storage::write_local_instance(
                   {.version_info = {.id = "other-id", .url = "u", .sha1 = "s", .name = "Other"}}));
    config.selected_instance_name = "A";
    start();
    settle();
    click("Sync instance");
    draw_only();
    ASSERT_TRUE(app->instance_sync_state.sync_task);
    // The deletion goes through plain draws, so the sync of A is still under way when the
    // selection is cleared.
    delete_in_window("Other");
    EXPECT_FALSE(app->config.selected_instance_name);
    auto f = settle();
    EXPECT_FALSE(has_window(f, "Instance sync progress"));
    // The mark has to go to the instance the sync was started for. By now nothing is selected, so
    // taking the name from the selection would mark none.
    EXPECT_EQ(instance_status("A"), "UpToDate");
    EXPECT_FALSE(fs::exists(data_dir() / "instances" / "Other"));
}

TEST_F(MainScreen, DeleteWantsAChoiceAndTheConfirmation) {
    write_file(data_dir() / "instances" / "Local" / "meta.json",
               launcher::version::instance_storage::write_local_instance(
                   {.version_info = {.id = "local-id", .url = "u", .sha1 = "s", .name = "Local"}}));
    // A file deep inside the instance, so that deleting it has to remove a whole tree and not just
    // meta.json.
    write_file(data_dir() / "instances" / "Local" / "minecraft" / "saves" / "w", "world");
    config.selected_instance_name = "A";
    // Both instances get an account profile, so the saved file can show that deleting "Local"
    // removes its own profile and leaves that of "A".
    config.auth_profiles["Local"] = {"offline", "Steve"};
    config.auth_profiles["A"] = {"offline", "Alex"};
    {
        // A's account is stored, so the account panel keeps it chosen.
        auto accounts = launcher::auth::AuthStorage::load(config);
        ASSERT_TRUE(accounts);
        accounts->insert(config, {shared::version::extra_version_metadata::OfflineAuthBackend{}},
                         {"Alex", std::nullopt, {"uuid-of-Alex", "Alex"}});
    }
    start();
    settle();
    click("-");
    auto f = frame();
    ASSERT_TRUE(has_window(f, "Delete instance"));
    const Recorded* choice = find(f, "delete_instances", Kind::Combo);
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(choice->value, "Not selected");
    std::vector<launcher::app::widgets::ComboItem> only_local{{"Local", false}};
    EXPECT_EQ(choice->items, only_local) << "entries of the manifest are not offered";
    EXPECT_FALSE(find(f, "Delete", Kind::Button)->enabled);

    launcher::app::widgets::recorder().choose("delete_instances", "Local");
    f = frame();
    EXPECT_EQ(find(f, "delete_instances", Kind::Combo)->value, "Local");
    EXPECT_FALSE(find(f, "Delete", Kind::Button)->enabled) << "not confirmed";
    click("I understand that this action is irreversible", "Delete instance");
    f = frame();
    EXPECT_TRUE(find(f, "Delete", Kind::Button)->enabled);
    click("Delete", "Delete instance");
    // The first draw takes the click, the second shows the result, a screen without the window.
    draw_only();
    f = draw_only();
    EXPECT_FALSE(has_window(f, "Delete instance"));
    EXPECT_FALSE(app->config.selected_instance_name) << "whichever was selected";
    // Read before settle(): the selection and the profile are already saved while the directory
    // may still be waiting to be removed.
    const auto saved = saved_config();
    EXPECT_TRUE(saved["selected_instance_name"].is_null());
    EXPECT_FALSE(saved["auth_profiles"].contains("Local"));
    EXPECT_TRUE(saved["auth_profiles"].contains("A"));
    settle();
    EXPECT_FALSE(fs::exists(data_dir() / "instances" / "Local"));
    for (const auto& i : app->instance_storage.instances) EXPECT_NE(i.get_name(), "Local");
    // The window's choice and confirmation are reset, so opening it again starts from "Not
    // selected" and a disabled "Delete". A confirmation left over would apply to the next name
    // chosen.
    EXPECT_TRUE(app->new_instance_state.delete_instance_name.empty());
    EXPECT_FALSE(app->new_instance_state.delete_confirmed);
}

// Deleting the selected instance while its metadata loads: the fetch is dropped with
// the selection, so the line tells that nothing is there instead of waiting for it.
TEST_F(MainScreen, DeletingTheSelectedInstanceWhileItsMetadataLoadsLeavesNoStaleLine) {
    config.selected_instance_name = "A";
    start();
    settle();
    // The delete window offers local instances alone, and A is so far just an entry of the
    // manifest. The queued change makes it local, and settle() carries it out.
    app->store_changes.push_back(
        {launcher::app::launcher_app::StoreChange::Kind::AddLocal, {}, a.info});
    settle();
    // Brings back the loading state by hand: an empty cache and a task that has been started but
    // not advanced, so the deletion falls into the middle of the fetch.
    app->metadata_state.metadata_cache.clear();
    app->set_metadata_task();
    auto f = draw_only();
    ASSERT_EQ(line_text(f), "Getting metadata...");
    delete_in_window("A");
    EXPECT_FALSE(app->config.selected_instance_name);
    // Several frames in which a fetch that was not dropped could finish and put its result in the
    // cache, or keep the line at "Getting metadata...".
    for (int i = 0; i < 3; ++i) f = frame();
    EXPECT_FALSE(app->metadata_state.metadata_task);
    EXPECT_EQ(line_text(f), "No metadata");
    f = settle();
    EXPECT_EQ(line_text(f), "No metadata");
    EXPECT_TRUE(app->metadata_state.metadata_cache.empty()) << "nothing cached for the deleted";
    EXPECT_FALSE(fs::exists(data_dir() / "instances" / "A"));
}

// The directory moves only once the cancelled sync has stopped writing into it.
TEST_F(MainScreen, DeletingTheSyncingInstanceCancelsTheSyncFirst) {
    config.selected_instance_name = "A";
    start();
    settle();
    fs::create_directories(data_dir() / "instances" / "A" / "minecraft");
    // As in the test above, A has to be a local instance before the window can offer it.
    app->store_changes.push_back(
        {launcher::app::launcher_app::StoreChange::Kind::AddLocal, {}, a.info});
    settle();
    click("Sync instance");
    draw_only();
    ASSERT_TRUE(app->instance_sync_state.sync_task);
    delete_in_window("A");
    // The deletion has been asked for but not begun: the change is queued, no store task exists,
    // and the sync still counts as writing into the directory. Moving it now could let the sync
    // write files again at the old place.
    EXPECT_TRUE(app->instance_sync_state.writing_into("A")) << "the sync has not run down yet";
    EXPECT_FALSE(app->store_task) << "the move waits for the sync";
    EXPECT_EQ(app->store_changes.size(), 1u);
    h.run_ready();  // the cancelled sync ends; its end asks for a frame
    EXPECT_FALSE(app->instance_sync_state.writing_into("A"));
    // With the sync ended, the queued change can run, and the directory goes.
    auto f = settle();
    EXPECT_FALSE(fs::exists(data_dir() / "instances" / "A"));
    EXPECT_FALSE(has_window(f, "Instance sync progress"));
    EXPECT_EQ(app->instance_sync_state.sync_status, SyncStatus::NotSynced);
}

// A hostile record name never moves anything outside the instances directory.
TEST_F(MainScreen, DeleteMovesOnlyAPlainName) {
    // "../victim" taken from the instances directory leads here, so this file would be gone if the
    // name were joined to the path as it stands.
    write_file(data_dir() / "victim" / "keep", "keep");
    start();
    settle();
    launcher::version::instance_storage::LocalInstance hostile;
    hostile.version_info = {.id = "x", .url = "u", .sha1 = "s", .name = "../victim"};
    // The record is put straight into the loaded list, past whatever reads instances from the
    // disk, so the refusal has to come from the deletion itself.
    app->instance_storage.instances.push_back(hostile);
    delete_in_window("../victim");
    settle();
    EXPECT_EQ(read_file(data_dir() / "victim" / "keep"), "keep");
}

// "FOO" of the manifest and a local "Foo" are one directory on macOS's volumes: the
// entry is still listed, but choosing it, syncing it or asking to launch it writes
// nothing and the status line says why.
TEST_F(MainScreen, AManifestEntryNamedLikeALocalInstanceInOtherCaseWritesNothing) {
    namespace storage = launcher::version::instance_storage;
    auto foo = a.info;
    foo.name = "FOO";
    serve_manifest({foo, b.info});
    write_file(data_dir() / "instances" / "Foo" / "meta.json",
               storage::write_local_instance(
                   {.version_info = {.id = "foo-id", .url = "u", .sha1 = "s", .name = "Foo"}}));
    write_file(data_dir() / "instances" / "Foo" / "minecraft" / "options.txt", "mine");
    // Starts on B to obtain real metadata, which is later put in the cache under the name "FOO".
    config.selected_instance_name = "B";
    start();
    settle();
    const auto b_metadata = app->metadata_state.get_version_metadata(app->config);
    ASSERT_TRUE(b_metadata);
    // Every file of the data directory but the configuration, with its bytes.
    const auto files = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(data_dir()))
            if (e.is_regular_file() && e.path().filename() != "config.json")
                out[fs::relative(e.path(), data_dir()).string()] = read_file(e.path());
        return out;
    };
    // Taken after settle(), so that what the start itself writes is already in it and does not
    // count as a difference.
    const auto before = files();

    net_test::LogCapture logs("launcher::app::launcher_app");
    launcher::app::widgets::recorder().choose("instances", "FOO");
    auto f = settle();
    EXPECT_EQ(app->config.selected_instance_name, "FOO");
    EXPECT_FALSE(app->metadata_state.get_version_metadata(app->config));
    const Recorded* line = find(f, "Instance name already exists", Kind::Label);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->colour, colours::ERROR);
    // The log says why.
    EXPECT_EQ(
        logs.texts(spdlog::level::err),
        std::vector<std::string>{
            "Not fetching the metadata of FOO: The name \"FOO\" is taken by the instance \"Foo\": "
            "names that differ only in letter case are one directory"});
    EXPECT_FALSE(find(f, "Sync instance", Kind::Button)->enabled);

    // Metadata cached for the name anyway: neither the sync button nor a launch request
    // starts a sync, and "📂" creates no directory.
    app->metadata_state.metadata_cache["FOO"] = {b_metadata, MetadataStatus::Online};
    f = frame();
    ASSERT_TRUE(find(f, "Sync instance", Kind::Button)->enabled);
    click("Sync instance");
    f = frame();
    EXPECT_FALSE(app->instance_sync_state.sync_task);
    // A launch request is another way to a sync and to a Java download, so both tasks are checked
    // after it.
    app->launch_state.launch_requested = true;
    settle();
    EXPECT_FALSE(app->instance_sync_state.sync_task);
    EXPECT_FALSE(app->java_state.download_task);
    click("📂", "card");
    frame();
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(app->instance_storage.mark_downloaded("FOO", app->config));

    EXPECT_EQ(files(), before);
    EXPECT_EQ(read_file(data_dir() / "instances" / "Foo" / "minecraft" / "options.txt"), "mine");
    // Still just the local "Foo": none of the attempts has added a record for "FOO".
    EXPECT_EQ(app->instance_storage.instances.size(), 1u);
}

// A new manifest cancels a running sync, which ends the launch request.
TEST_F(MainScreen, AManifestArrivingDuringASyncCancelsIt) {
    config.selected_instance_name = "A";
    start(true);
    settle();
    // Holds back the answer for the client jar, so the sync cannot finish before the refresh
    // arrives.
    gate.hold(MAIN_SCREEN_CLIENT_JAR);
    // A has not been synced, so the launch request starts a sync first. That lets the test see
    // both the sync and the request end together.
    app->launch_state.launch_requested = true;
    ASSERT_TRUE(frames_until([&] { return app->instance_sync_state.sync_task.has_value(); }));
    // The task's existence does not show that it has got as far as downloading. Waiting for the
    // request at the server makes sure the sync is cancelled in the middle of a transfer.
    ASSERT_TRUE(gate.wait_arrivals(1, MAIN_SCREEN_CLIENT_JAR));
    click("🔄");
    ASSERT_TRUE(frames_until([&] { return !app->instance_sync_state.sync_task; }));
    EXPECT_FALSE(app->launch_state.launch_requested);
    EXPECT_EQ(app->instance_sync_state.sync_status, SyncStatus::NotSynced);
    // Released after the cancellation has been seen. The answer that now comes late must not bring
    // the sync back or mark A as synced.
    gate.release();
    auto f = settle();
    EXPECT_FALSE(has_window(f, "Instance sync progress"));
    EXPECT_EQ(instance_status("A"), "none");
}

// A synced, selected instance on an idle screen asks for no frame.
TEST_F(MainScreen, AnIdleScreenAsksForNoFrame) {
    config.selected_instance_name = "A";
    start(true);
    settle();
    click("Sync instance");
    ASSERT_TRUE(frames_until([&] { return app->instance_sync_state.sync_task.has_value(); }));
    ASSERT_TRUE(frames_until([&] { return idle(); }));
    // One more frame after the tasks have ended, so that the screen has drawn their result before
    // the sync status is checked.
    frame();
    ASSERT_EQ(app->instance_sync_state.sync_status, SyncStatus::Synced);
    // A last repaint may still be due after the sync. The count is taken once no deadline is left,
    // or that frame would be mistaken for one asked for by the idle screen.
    ASSERT_TRUE(frames_until([&] { return !h.gui->repaint_deadline(); }));
    const auto before = h.repaints();
    // No frames are driven while this sleeps, so a rise in the count would come from something
    // still running by itself, such as a timer or a task in the background. The sync button test
    // covers the other side, frames that ask for more frames.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(h.repaints(), before);
    EXPECT_FALSE(h.gui->repaint_deadline());
}

}  // namespace
