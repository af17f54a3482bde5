// The main screen's launch area driven frame by frame, headless: the Java line and
// its download window, the launch button, the running game and its outcome. The
// files, the manifest and the Java packages are served by fakes on 127.0.0.1; the
// game is a small script standing in for `java`.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/app/launcher_app.hpp"
#include "launcher/auth/auth_storage.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_java.hpp"
#include "support/net_test_support.hpp"
#include "support/served_panel.hpp"
#include "support/small_instance.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::app::AuthStatus;
using launcher::app::JavaStatus;
using launcher::app::LaunchStatus;
using launcher::app::ViewportCommand;
using launcher::app::style::Rgb;
using shared::version::extra_version_metadata::AuthBackend;
using test_support::read_file;
using test_support::write_file;
namespace colours = launcher::app::panel::colours;
using LaunchKind = LaunchStatus::Kind;

const std::string RUNTIME_TOP = "zulu17.44.53-ca-jre17.0.8-macosx_x64";
const std::string RUNTIME_ARCHIVE = "/zulu/" + RUNTIME_TOP + ".tar.gz";
const std::string CLIENT_JAR = "/small-a/client.jar";
const std::string AGENT_JAR = "/agent/authlib-injector.jar";
const std::string AGENT_BYTES = "sign-in agent";

class LaunchArea : public test_support::MainScreenTest {
  protected:
    void SetUp() override {
        MainScreenTest::SetUp();
        frame_limit = 12000;
        if (const char* p = std::getenv("PATH")) old_path = p;
        // No java along PATH: the check finds only what a test puts in its table.
        fs::create_directories(home() / "pathbin");
        ::setenv("PATH", (home() / "pathbin").c_str(), 1);

        write_game(home() / "runtime" / RUNTIME_TOP / "bin" / "java");
        test_support::write_archive(
            home() / "rt.tar.gz", shared::archive::Format::TarGz,
            {test_support::ArchiveItem::file(
                RUNTIME_TOP + "/bin/java", read_file(home() / "runtime" / RUNTIME_TOP / "bin/java"),
                0755)});
        gate.serve(server, RUNTIME_ARCHIVE, read_file(home() / "rt.tar.gz"), "application/gzip");
        server.http().Get("/metadata/v1/zulu/packages/",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              const bool tar = req.get_param_value("archive_type") == "tar.gz";
                              res.set_content(tar ? fmt::format(R"([{{"download_url":"{}"}}])",
                                                                server.url(RUNTIME_ARCHIVE))
                                                  : "[]",
                                              "application/json");
                          });
        gate.serve(server, CLIENT_JAR, "client jar of small-a");
        table.put(AGENT_JAR, AGENT_BYTES);
        start_server();
        a = test_support::serve_small_instance(table, base, "small-a", "A", home() / "scratch");
        b = test_support::serve_small_instance(table, base, "small-b", "B", home() / "scratch");
        serve_manifest({a.info, b.info});
        config.selected_instance_name = "A";
        config.hide_launcher_after_launch = false;
        config.auth_profiles["A"] = {"offline", "Steve"};
        config.auth_profiles["B"] = {"offline", "Steve"};
        write_file(code_file(), "0");
    }
    // The sign-in agent that a sync fetches for an instance not played with Microsoft.
    Services services() override {
        Services s = MainScreenTest::services();
        s.sync.agent = {base + AGENT_JAR, test_support::sha1_of(AGENT_BYTES), ""};
        return s;
    }
    void stop_tasks() override {
        fs::remove(gate_file());
        MainScreenTest::stop_tasks();
    }
    void TearDown() override {
        MainScreenTest::TearDown();
        if (old_path) ::setenv("PATH", old_path->c_str(), 1);
    }

    // The stand-in game: answers "-version" as Java 17 does; as the game it writes its
    // arguments one a line, counts its start, waits while the gate file exists, and
    // exits with the code file's number.
    void write_game(const fs::path& path) {
        test_support::write_script(path,
                                   "PATH=/usr/bin:/bin\n"
                                   "if [ \"$1\" = -version ]; then printf '%s' '" +
                                       test_support::java_version_text("17.0.8") +
                                       "' >&2; exit 0; fi\n"
                                       "printf '%s\\n' \"$@\" > '" +
                                       args_file().string() +
                                       "'\n"
                                       "echo started >> '" +
                                       starts_file().string() +
                                       "'\necho started\n"
                                       "while [ -e '" +
                                       gate_file().string() +
                                       "' ]; do sleep 0.05; done\n"
                                       "echo finished\n"
                                       "exit $(cat '" +
                                       code_file().string() + "')");
    }
    fs::path gate_file() const { return home() / "gate"; }
    fs::path args_file() const { return home() / "args"; }
    // The arguments of the last game started.
    std::vector<std::string> game_args() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(args_file()));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    fs::path code_file() const { return home() / "code"; }
    fs::path starts_file() const { return home() / "starts"; }
    int starts() const {
        if (!fs::exists(starts_file())) return 0;
        const std::string s = read_file(starts_file());
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    fs::path java_dir() const { return data_dir() / "java"; }
    fs::path launch_log() const { return data_dir() / "logs" / "latest_minecraft_launch.log"; }

    // The runtime's archive and the client jar wait until released.
    void hold() {
        gate.hold(RUNTIME_ARCHIVE);
        gate.hold(CLIENT_JAR);
    }

    // `installed`: a fitting runtime stands where the check looks. With `threads`
    // tasks run on a pool of their own, so held requests do not hold the frames.
    void start(bool installed, bool threads = false) {
        MainScreenTest::start(threads);
        fs::create_directories(home() / "jvms");
        app->java_state.search_table = {{installed ? home() / "runtime" : home() / "jvms", "", ""}};
        app->java_state.download_options = {base, shared::java::PROBE_TIME_LIMIT};
        launcher::auth::AuthData steve;
        steve.access_token = "offline-token";
        steve.user_info.username = "Steve";
        steve.user_info.uuid = "12345678-1234-1234-1234-123456789abc";
        app->auth_state.auth_storage.insert(app->config, AuthBackend::from_id("offline"), steve);
    }

    // The first widget of that label and kind in the card (not in a window of its own).
    static const Recorded* in_card(const std::vector<Recorded>& f, std::string_view label,
                                   Kind kind) {
        for (const auto& w : f)
            if (w.window == "card" && w.label == label && w.kind == kind) return &w;
        return nullptr;
    }
    bool java_checked() const {
        return app->metadata_state.get_version_metadata(app->config) &&
               !app->java_state.check_task && app->java_state.status != JavaStatus::Checking;
    }
    LaunchKind launch_kind() const { return app->launch_state.status.kind; }
    std::vector<ViewportCommand> commands() { return h.gui->take_commands(); }

    // Plays the road to a ready instance: the check finds the runtime, the request
    // syncs the instance and starts the game, which ends at once.
    void ready(bool threads = false) {
        start(true, threads);
        ASSERT_TRUE(frames_until([&] { return java_checked(); }));
        ASSERT_EQ(app->java_state.status, JavaStatus::Installed);
        app->launch_state.auto_launch = true;
        ASSERT_TRUE(
            frames_until([&] { return starts() == 1 && launch_kind() == LaunchKind::Idle; }));
        commands();
    }

    std::optional<std::string> old_path;
    test_support::SmallInstance a, b;
};

TEST_F(LaunchArea, JavaLineFollowsTheTable) {
    start(false);
    ASSERT_TRUE(frames_until([&] { return java_checked(); }));
    const auto& bar = app->java_state.progress_bar;
    ASSERT_TRUE(bar && bar->state().unit);
    EXPECT_EQ(bar->state().unit->name, "MB");
    EXPECT_EQ(bar->state().unit->divisor, 1048576u);
    const auto cached = app->metadata_state.metadata_cache;

    struct Row {
        JavaStatus status;
        bool downloading;
        bool metadata;
        std::string text;
        Rgb colour;
    };
    const std::vector<Row> rows = {
        {JavaStatus::Checking, false, true, "Checking Java...", colours::PROGRESS},
        {JavaStatus::NotInstalled, false, true, "Java 17 not installed", colours::WARNING},
        {JavaStatus::NotInstalled, true, true, "Downloading Java...", colours::PROGRESS},
        {JavaStatus::Installed, false, true, "Java 17 installed", colours::SUCCESS},
        {JavaStatus::DownloadError, false, true, "Error downloading Java", colours::ERROR},
        // A new download keeps the error's text on the line.
        {JavaStatus::DownloadError, true, true, "Error downloading Java", colours::ERROR},
        {JavaStatus::NoConnection, false, true, "No connection to Java download server",
         colours::WARNING},
        {JavaStatus::NoConnection, true, true, "No connection to Java download server",
         colours::WARNING},
        {JavaStatus::Installed, false, false, "Unknown Java version", colours::PROGRESS},
        {JavaStatus::NotInstalled, true, false, "Unknown Java version", colours::PROGRESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + (row.downloading ? " (downloading)" : ""));
        app->metadata_state.metadata_cache = cached;
        if (!row.metadata) app->metadata_state.metadata_cache.clear();
        app->java_state.status = row.status;
        app->java_state.download_task.reset();
        if (row.downloading)
            // Never run: draw_only runs no task.
            app->java_state.download_task =
                launcher::app::panel::start_task<launcher::app::java_state::JavaDownloadResult>(
                    h.executor(), h.gui, [](std::stop_token) {
                        return launcher::app::java_state::JavaDownloadResult{};
                    });
        auto f = draw_only();
        const Recorded* line = in_card(f, row.text, Kind::Label);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->colour, row.colour);
        EXPECT_EQ(has_window(f, "Downloading Java..."), row.downloading);
        if (row.downloading) {
            const Recorded* cancel = find(f, "Cancel download", Kind::Button);
            ASSERT_NE(cancel, nullptr);
            EXPECT_EQ(cancel->window, "Downloading Java...");
            EXPECT_TRUE(std::any_of(f.begin(), f.end(), [](const Recorded& w) {
                return w.kind == Kind::ProgressBar && w.window == "Downloading Java...";
            }));
        }
    }
    app->java_state.download_task.reset();
}

TEST_F(LaunchArea, DownloadAndLaunchGetsJavaSyncsAndShowsTheExitCode) {
    config.hide_launcher_after_launch = true;
    write_file(code_file(), "1");
    start(false, true);
    ASSERT_TRUE(frames_until([&] { return java_checked(); }));
    auto f = frame();
    const Recorded* line = in_card(f, "Java 17 not installed", Kind::Label);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->colour, colours::WARNING);
    EXPECT_FALSE(saved_config()["java_paths"].contains("A"));
    const Recorded* button = in_card(f, "Download and launch", Kind::Button);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->enabled);

    hold();  // the runtime's archive and the client jar wait until the window was seen
    click("Download and launch");
    bool saw_download_window = false, saw_cancel_launch = false;
    ASSERT_TRUE(frames_until([&] {
        const auto now = launcher::app::widgets::recorder().frame();
        saw_download_window |= has_window(now, "Downloading Java...");
        saw_cancel_launch |= in_card(now, "Cancel launch", Kind::Button) != nullptr;
        if (saw_download_window) gate.release();
        return launch_kind() == LaunchKind::ExitedWithCode;
    }));
    EXPECT_TRUE(saw_download_window);
    EXPECT_TRUE(saw_cancel_launch);
    EXPECT_EQ(app->launch_state.status.code, "1");
    EXPECT_FALSE(app->launch_state.launch_requested);
    EXPECT_FALSE(app->launch_state.auto_launch);

    const std::string java = (java_dir() / "17" / "bin" / "java").string();
    EXPECT_EQ(app->config.java_paths["A"], java);
    EXPECT_EQ(saved_config()["java_paths"]["A"], java);
    f = frame();
    line = in_card(f, "Java 17 installed", Kind::Label);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->colour, colours::SUCCESS);
    EXPECT_NE(in_card(f, "Process exited with code: 1", Kind::Label), nullptr);
    // The offline account was signed in in this run; the panel says nothing of a
    // lost connection, so the button reads plainly.
    EXPECT_NE(in_card(f, "Launch", Kind::Button), nullptr);
    click("Open logs folder");
    frame();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], data_dir() / "logs");
    EXPECT_EQ(read_file(launch_log()), "started\nfinished\n");
    // Hidden while the game ran and shown again; a failed game does not end the launcher.
    EXPECT_EQ(commands(), (std::vector<ViewportCommand>{ViewportCommand::visible(false),
                                                        ViewportCommand::visible(true)}));
}

TEST_F(LaunchArea, CancellingTheJavaDownloadWithdrawsTheRequest) {
    start(false, true);
    ASSERT_TRUE(frames_until([&] { return java_checked(); }));
    frame();
    hold();
    click("Download and launch");
    ASSERT_TRUE(frames_until([&] { return app->java_state.download_task.has_value(); }));
    ASSERT_TRUE(gate.wait_arrivals(2));  // the archive and the client jar
    auto f = frame();
    ASSERT_TRUE(has_window(f, "Downloading Java..."));
    EXPECT_NE(in_card(f, "Downloading Java...", Kind::Label), nullptr);
    click("Cancel download", "Downloading Java...");
    ASSERT_TRUE(frames_until([&] { return !app->java_state.download_task; }));
    f = frame();
    EXPECT_FALSE(has_window(f, "Downloading Java..."));
    EXPECT_NE(in_card(f, "Java 17 not installed", Kind::Label), nullptr);
    EXPECT_FALSE(app->launch_state.launch_requested);
    EXPECT_EQ(app->java_state.status, JavaStatus::NotInstalled);
    EXPECT_FALSE(app->config.java_paths.contains("A"));
    gate.release();
    ASSERT_TRUE(frames_until([&] { return !app->instance_sync_state.sync_task; }));
    EXPECT_NE(in_card(frame(), "Download and launch", Kind::Button), nullptr);
    EXPECT_EQ(starts(), 0);
}

// A's runtime downloads while the player moves to B, which needs the same one: the
// runtime is recorded for A, B's check looks again once it is there, and B's own
// request fetches nothing more.
TEST_F(LaunchArea, AJavaDownloadServesEveryInstanceOfItsVersion) {
    start(false, true);
    ASSERT_TRUE(frames_until([&] { return java_checked(); }));
    frame();
    hold();
    click("Download and launch");
    ASSERT_TRUE(frames_until([&] { return app->java_state.download_task.has_value(); }));
    ASSERT_TRUE(gate.wait_arrivals(2));
    // The player picks B while A's runtime downloads; the pick cancels A's sync,
    // which withdraws the request.
    launcher::app::widgets::recorder().choose("instances", "B");
    ASSERT_TRUE(frames_until([&] {
        const auto md = app->metadata_state.get_version_metadata(app->config);
        return md && md->name == "B" && java_checked();
    }));
    EXPECT_EQ(app->java_state.status, JavaStatus::NotInstalled);
    EXPECT_NE(in_card(frame(), "Downloading Java...", Kind::Label), nullptr);
    gate.release();
    ASSERT_TRUE(frames_until([&] { return !app->java_state.download_task && java_checked(); }));
    const std::string java = (java_dir() / "17" / "bin" / "java").string();
    EXPECT_EQ(app->config.java_paths["A"], java);
    EXPECT_EQ(saved_config()["java_paths"]["A"], java);
    // B's check ran again and found the same runtime.
    EXPECT_EQ(app->java_state.check_instance, "B");
    EXPECT_EQ(app->java_state.status, JavaStatus::Installed);
    EXPECT_EQ(app->config.java_paths["B"], java);
    EXPECT_EQ(saved_config()["java_paths"]["B"], java);
    auto f = frame();
    const Recorded* line = in_card(f, "Java 17 installed", Kind::Label);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->colour, colours::SUCCESS);
    EXPECT_EQ(starts(), 0);

    // B's own request syncs B and starts its game with that runtime.
    const int archives = gate.arrivals(RUNTIME_ARCHIVE);
    ASSERT_TRUE(in_card(f, "Download and launch", Kind::Button)->enabled);
    click("Download and launch");
    ASSERT_TRUE(frames_until([&] { return starts() == 1 && launch_kind() == LaunchKind::Idle; }));
    EXPECT_EQ(gate.arrivals(RUNTIME_ARCHIVE), archives) << "the runtime is fetched once";
    EXPECT_FALSE(app->java_state.download_task);
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(starts(), 1);
}

// The request belongs to the instance it was made for: picking another one withdraws
// it, so a ready instance picked while the first one's Java downloads does not start
// by itself.
TEST_F(LaunchArea, PickingAnotherInstanceWithdrawsTheRequest) {
    config.java_paths["B"] = (home() / "runtime" / RUNTIME_TOP / "bin" / "java").string();
    start(false, true);
    // The instance's metadata taken and its own Java check done: B's finds its Java,
    // A's finds none, so the line never shows the other one's result.
    const auto shown = [&](std::string_view name) {
        const auto md = app->metadata_state.get_version_metadata(app->config);
        const JavaStatus expected = name == "B" ? JavaStatus::Installed : JavaStatus::NotInstalled;
        return md && md->name == name && !app->metadata_state.metadata_task && java_checked() &&
               app->java_state.status == expected;
    };
    ASSERT_TRUE(frames_until([&] { return shown("A"); }));
    // Both synced first; B has its Java, A has none.
    for (const char* name : {"B", "A"}) {
        SCOPED_TRACE(name);
        launcher::app::widgets::recorder().choose("instances", name);
        ASSERT_TRUE(frames_until([&] { return shown(name); }));
        const auto f = frame();  // the top bar drawn with the metadata there
        const Recorded* sync = find(f, "Sync instance", Kind::Button);
        ASSERT_NE(sync, nullptr);
        ASSERT_TRUE(sync->enabled);
        click("Sync instance");
        ASSERT_TRUE(frames_until([&] {
            const auto instance = app->selected_instance();
            return instance && !app->instance_sync_state.sync_task && !app->store_busy() &&
                   instance->status ==
                       launcher::version::instance_storage::InstanceStatus::UpToDate;
        }));
    }
    ASSERT_EQ(app->java_state.status, JavaStatus::NotInstalled);

    const auto before = frame();
    const Recorded* request = in_card(before, "Download and launch", Kind::Button);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(request->enabled);
    hold();  // A's runtime
    const int requests = gate.arrivals();
    click("Download and launch");
    ASSERT_TRUE(frames_until([&] { return app->java_state.download_task.has_value(); }));
    ASSERT_TRUE(gate.wait_arrivals(requests + 1));
    launcher::app::widgets::recorder().choose("instances", "B");
    ASSERT_TRUE(frames_until([&] { return shown("B"); }));
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_FALSE(app->launch_state.launch_requested);
    EXPECT_FALSE(app->launch_state.auto_launch);
    EXPECT_EQ(launch_kind(), LaunchKind::Idle);
    EXPECT_EQ(starts(), 0) << "B started without a press";
    // B waits for its own press.
    const auto f = frame();
    const Recorded* button = in_card(f, "Launch", Kind::Button);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->enabled);

    // A's runtime still arrives, for A.
    gate.release();
    ASSERT_TRUE(frames_until([&] { return !app->java_state.download_task; }));
    EXPECT_EQ(app->config.java_paths["A"], (java_dir() / "17" / "bin" / "java").string());
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(starts(), 0);
}

// "Cancel launch" while the sync and the Java download both run: both are cancelled,
// neither is recorded, and the button asks again.
TEST_F(LaunchArea, CancelLaunchStopsTheSyncAndTheJavaDownload) {
    start(false, true);
    ASSERT_TRUE(frames_until([&] { return java_checked(); }));
    frame();
    hold();
    click("Download and launch");
    ASSERT_TRUE(frames_until([&] {
        return app->java_state.download_task.has_value() &&
               app->instance_sync_state.sync_task.has_value();
    }));
    ASSERT_TRUE(gate.wait_arrivals(2));  // the archive and the client jar
    auto f = frame();
    EXPECT_TRUE(has_window(f, "Downloading Java..."));
    EXPECT_TRUE(has_window(f, "Instance sync progress"));
    ASSERT_NE(in_card(f, "Cancel launch", Kind::Button), nullptr);
    click("Cancel launch");
    f = draw_only();
    EXPECT_FALSE(app->launch_state.launch_requested);
    // Whatever the held answers bring now, the cancelled tasks record nothing.
    gate.release();
    ASSERT_TRUE(frames_until(
        [&] { return !app->java_state.download_task && !app->instance_sync_state.sync_task; }));
    f = frame();
    EXPECT_FALSE(has_window(f, "Downloading Java..."));
    EXPECT_FALSE(has_window(f, "Instance sync progress"));
    const Recorded* button = in_card(f, "Download and launch", Kind::Button);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->enabled);
    EXPECT_EQ(in_card(f, "Cancel launch", Kind::Button), nullptr);
    EXPECT_NE(in_card(f, "Java 17 not installed", Kind::Label), nullptr);
    EXPECT_EQ(app->java_state.status, JavaStatus::NotInstalled);
    EXPECT_FALSE(app->config.java_paths.contains("A"));
    EXPECT_NE(app->selected_instance()->status,
              launcher::version::instance_storage::InstanceStatus::UpToDate);
    EXPECT_FALSE(app->launch_state.launch_requested);
    EXPECT_FALSE(app->launch_state.auto_launch);
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(starts(), 0);
}

// The command line's `launch` flag with Java missing: without a press, the instance
// is synced, Java is downloaded, and the game starts once both are done, exactly once.
TEST_F(LaunchArea, TheLaunchFlagSyncsGetsJavaAndStartsTheGameOnce) {
    launch_flag = true;
    start(false, true);
    bool synced = false, downloaded = false, started = false, both_before_start = false;
    ASSERT_TRUE(frames_until([&] {
        synced |= app->instance_sync_state.sync_task.has_value();
        downloaded |= app->java_state.download_task.has_value();
        if (!started && (launch_kind() != LaunchKind::Idle || starts() > 0)) {
            // The frame that started the game.
            started = true;
            both_before_start = synced && downloaded && !app->instance_sync_state.sync_task &&
                                !app->java_state.download_task;
        }
        return starts() == 1 && launch_kind() == LaunchKind::Idle;
    }));
    EXPECT_TRUE(synced);
    EXPECT_TRUE(downloaded);
    EXPECT_TRUE(both_before_start) << "the game waited for the sync and the runtime";
    EXPECT_FALSE(app->launch_state.launch_requested);
    EXPECT_FALSE(app->launch_state.auto_launch);
    EXPECT_EQ(app->selected_instance()->status,
              launcher::version::instance_storage::InstanceStatus::UpToDate);
    const std::string java = (java_dir() / "17" / "bin" / "java").string();
    EXPECT_EQ(app->config.java_paths["A"], java);
    EXPECT_EQ(gate.arrivals(RUNTIME_ARCHIVE), 1);
    EXPECT_EQ(read_file(launch_log()), "started\nfinished\n");
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(starts(), 1);
    EXPECT_NE(in_card(frame(), "Launch", Kind::Button), nullptr);
}

// Without a connection to the sign-in server: the stored account stays chosen but is
// shown offline, the button says so, and the game is told "offline" and gets no
// sign-in agent.
TEST_F(LaunchArea, AStoredAccountWhoseServerIsGonePlaysOffline) {
    namespace evm = shared::version::extra_version_metadata;
    const AuthBackend telegram{evm::TelegramAuthBackend{
        "http://127.0.0.1:" + std::to_string(test_support::closed_port())}};
    const auto c = test_support::serve_small_instance(
        table, base, "small-c", "C", home() / "scratch",
        {.auth_backend = telegram,
         .game_args = {"--username", "${auth_player_name}", "--userType", "${user_type}"}});
    serve_manifest({a.info, b.info, c.info});
    config.selected_instance_name = "C";
    {
        // Signed in in an earlier run.
        auto accounts = launcher::auth::AuthStorage::load(config);
        ASSERT_TRUE(accounts);
        accounts->insert(
            config, telegram,
            {"tg-access", "tg-refresh", {"87654321-4321-4321-4321-cba987654321", "Alex"}});
    }
    start(true, true);
    ASSERT_TRUE(frames_until(
        [&] { return app->auth_state.auth_status == AuthStatus::Offline && java_checked(); }));
    auto f = frame();
    const Recorded* account = find(f, "select_account", Kind::Combo);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->value, "Alex (Offline)");
    EXPECT_EQ(account->colour, colours::WARNING);
    ASSERT_NE(app->config.get_selected_auth_profile(), nullptr);
    EXPECT_EQ(*app->config.get_selected_auth_profile(),
              (launcher::config::AuthProfile{telegram.get_id(), "Alex"}));
    const auto kept = app->auth_state.auth_storage.get_by_id(telegram.get_id(), "Alex");
    ASSERT_TRUE(kept) << "the account is kept";
    EXPECT_FALSE(kept->second) << "and not online";

    const Recorded* request = in_card(f, "Download and launch", Kind::Button);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(request->enabled);
    click("Download and launch");
    ASSERT_TRUE(frames_until([&] { return starts() == 1 && launch_kind() == LaunchKind::Idle; }));
    f = frame();
    EXPECT_NE(in_card(f, "Launch (Offline)", Kind::Button), nullptr);
    const auto args = game_args();
    const auto after = [&](std::string_view flag) -> std::string {
        auto it = std::find(args.begin(), args.end(), flag);
        return it != args.end() && it + 1 != args.end() ? *(it + 1) : "<missing>";
    };
    EXPECT_EQ(after("--userType"), "offline");
    EXPECT_EQ(after("--username"), "Alex");
    EXPECT_TRUE(std::none_of(args.begin(), args.end(), [](const std::string& a) {
        return a.starts_with("-javaagent");
    })) << read_file(args_file());
    EXPECT_EQ(read_file(launch_log()), "started\nfinished\n");
}

// The Java check against the instance's java_paths entry: a fitting path is kept, a
// stale one is removed and the removal saved.
TEST_F(LaunchArea, TheJavaCheckKeepsAFittingPathAndRemovesAStaleOne) {
    const std::string fitting = (home() / "runtime" / RUNTIME_TOP / "bin" / "java").string();
    struct Case {
        const char* what;
        std::optional<std::string> stored;
        JavaStatus status;
        const char* line;
        Rgb colour;
    };
    const std::vector<Case> cases = {
        {"fitting", fitting, JavaStatus::Installed, "Java 17 installed", colours::SUCCESS},
        {"stale", (home() / "gone" / "bin" / "java").string(), JavaStatus::NotInstalled,
         "Java 17 not installed", colours::WARNING},
        {"none", std::nullopt, JavaStatus::NotInstalled, "Java 17 not installed", colours::WARNING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config.java_paths.clear();
        if (c.stored) config.java_paths["A"] = *c.stored;
        start(false);  // the search itself finds nothing
        ASSERT_TRUE(frames_until([&] { return java_checked(); }));
        auto f = frame();
        EXPECT_EQ(app->java_state.status, c.status);
        const Recorded* line = in_card(f, c.line, Kind::Label);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->colour, c.colour);
        const bool kept = c.status == JavaStatus::Installed;
        EXPECT_EQ(app->config.java_paths.contains("A"), kept);
        const auto saved = saved_config()["java_paths"];
        EXPECT_EQ(saved.contains("A"), kept);
        if (kept) {
            EXPECT_EQ(saved["A"], *c.stored);
        }
        app.reset();
    }
}

// Switching to an instance with metadata of its own while the first one's check still
// runs: that check is cancelled and never recorded; the line is the new instance's.
TEST_F(LaunchArea, ASwitchCancelsARunningJavaCheck) {
    // A's stored java answers only once let go, and then as a Java 8 that does not
    // fit: a check that ran to its end would remove the entry.
    const fs::path slow = home() / "slow" / "bin" / "java";
    const fs::path slow_gate = home() / "slow-gate";
    const fs::path probed = home() / "probed";
    write_file(slow_gate, "");
    test_support::write_script(slow, "PATH=/usr/bin:/bin\n: > '" + probed.string() +
                                         "'\nwhile [ -e '" + slow_gate.string() +
                                         "' ]; do sleep 0.05; done\nprintf '%s' '" +
                                         test_support::java_version_text("1.8.0_392") + "' >&2\n");
    config.java_paths["A"] = slow.string();
    start(false, true);
    ASSERT_TRUE(frames_until([&] { return fs::exists(probed); }));
    ASSERT_TRUE(app->java_state.check_task) << "A's check is under way";
    EXPECT_EQ(app->java_state.check_instance, "A");
    launcher::app::widgets::recorder().choose("instances", "B");
    ASSERT_TRUE(frames_until([&] {
        const auto md = app->metadata_state.get_version_metadata(app->config);
        return md && md->name == "B" && java_checked();
    }));
    EXPECT_EQ(app->java_state.check_instance, "B");
    EXPECT_EQ(app->java_state.status, JavaStatus::NotInstalled);
    EXPECT_NE(in_card(frame(), "Java 17 not installed", Kind::Label), nullptr);
    fs::remove(slow_gate);
    for (int i = 0; i < 5; ++i) frame();
    EXPECT_EQ(app->config.java_paths.at("A"), slow.string()) << "A's check was not recorded";
    EXPECT_EQ(app->java_state.status, JavaStatus::NotInstalled);
}

TEST_F(LaunchArea, KillAndTheWatcherAgree) {
    config.hide_launcher_after_launch = true;
    ready();
    // The last run ended with 0 and the hide option on: the launcher was told to close.
    write_file(gate_file(), "");
    click("Launch");
    ASSERT_TRUE(frames_until([&] { return launch_kind() == LaunchKind::Running; }));
    auto f = frame();
    EXPECT_NE(in_card(f, "Running...", Kind::Label), nullptr);
    auto game = app->launch_state.status.child;
    click("Kill Minecraft");
    ASSERT_TRUE(frames_until([&] { return launch_kind() == LaunchKind::ExitedWithCode; }));
    EXPECT_EQ(app->launch_state.status.code, "-1");
    f = frame();
    EXPECT_NE(in_card(f, "Process exited with code: -1", Kind::Label), nullptr);
    EXPECT_NE(in_card(f, "Open logs folder", Kind::Button), nullptr);
    EXPECT_FALSE(game->kill()) << "a reaped game is never signalled again";
    EXPECT_EQ(commands(), (std::vector<ViewportCommand>{ViewportCommand::visible(false),
                                                        ViewportCommand::visible(true)}));

    // A game reaped behind the watcher's back still counts as ended.
    write_file(code_file(), "3");
    click("Launch");
    ASSERT_TRUE(frames_until([&] { return launch_kind() == LaunchKind::Running; }));
    game = app->launch_state.status.child;
    fs::remove(gate_file());
    int raw = 0;
    ASSERT_EQ(::waitpid(game->pid(), &raw, 0), game->pid());
    ASSERT_TRUE(frames_until([&] { return launch_kind() != LaunchKind::Running; }));
    EXPECT_EQ(launch_kind(), LaunchKind::Idle);
    EXPECT_FALSE(game->kill());
    EXPECT_EQ(commands(), (std::vector<ViewportCommand>{ViewportCommand::visible(false),
                                                        ViewportCommand::visible(true),
                                                        ViewportCommand::close()}));
}

TEST_F(LaunchArea, ClosingTheLauncherLeavesTheGameRunning) {
    ready(true);
    write_file(gate_file(), "");
    write_file(code_file(), "5");
    click("Launch");
    ASSERT_TRUE(frames_until([&] { return launch_kind() == LaunchKind::Running; }));
    const pid_t pid = app->launch_state.status.child->pid();
    app.reset();
    pool.reset();  // the runtime goes with the watcher and its handle of the game
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), 0) << "the game still runs";
    fs::remove(gate_file());
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
    EXPECT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 5);
    EXPECT_EQ(read_file(launch_log()), "started\nfinished\n");
}

TEST_F(LaunchArea, TheRequestLaunchesOnlyWhenEverythingIsReady) {
    ready();
    const auto cached = app->metadata_state.metadata_cache;
    const auto instances = app->instance_storage.instances;
    const auto profiles = app->config.auth_profiles;
    auto stored_only = launcher::auth::AuthStorage::load(app->config);
    ASSERT_TRUE(stored_only);
    ASSERT_TRUE(stored_only->get_by_id("offline", "Steve"));
    ASSERT_FALSE(stored_only->get_by_id("offline", "Steve")->second);
    const auto validated = app->auth_state.auth_storage;

    struct Row {
        const char* what;
        std::function<void()> set;
        bool launches;
        const char* button;  // the launch button's text, when it is drawn
    };
    const std::vector<Row> rows = {
        {"everything ready", [] {}, true, "Launch"},
        {"no connection for the account panel",
         [&] { app->auth_state.auth_status = AuthStatus::Offline; }, true, "Launch (Offline)"},
        {"stored but not validated, no connection",
         [&] {
             app->auth_state.auth_storage = *stored_only;
             app->auth_state.auth_status = AuthStatus::Offline;
         },
         true, "Launch (Offline)"},
        {"stored but not validated", [&] { app->auth_state.auth_storage = *stored_only; }, false,
         "Launch"},
        {"validation failed",
         [&] {
             app->auth_state.auth_storage = *stored_only;
             app->auth_state.auth_status = AuthStatus::Error;
         },
         false, "Launch (Offline)"},
        {"no account chosen", [&] { app->config.auth_profiles.clear(); }, false, "Launch"},
        {"a sync runs",
         [&] {
             app->instance_sync_state.schedule_sync(
                 app->context(), app->metadata_state.get_version_metadata(app->config), false);
         },
         false, "Launch"},
        {"a manifest fetch runs",
         [&] {
             app->manifest_state.set_fetch_task(h.executor(),
                                                app->config.selected_version_manifest_url, h.gui);
         },
         false, "Launch"},
        {"a metadata task runs", [&] { app->set_metadata_task(); }, false, "Launch"},
        {"a pack is provisioned",
         [&] {
             // Never run: draw_only runs no task.
             set_pending_provisioning();
         },
         false, "Launch"},
        {"no metadata", [&] { app->metadata_state.metadata_cache.clear(); }, false, "Launch"},
        {"Java not installed", [&] { app->java_state.status = JavaStatus::NotInstalled; }, false,
         nullptr},
        {"instance outdated",
         [&] {
             // The manifest now names another version of it.
             for (auto& i : app->instance_storage.instances) i.version_info.sha1 = "changed";
         },
         false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        app->metadata_state.metadata_cache = cached;
        app->instance_storage.instances = instances;
        app->config.auth_profiles = profiles;
        app->auth_state.auth_storage = validated;
        app->auth_state.auth_status = AuthStatus::Authorizing;
        app->java_state.status = JavaStatus::Installed;
        app->packwiz_provision_state.task.reset();
        app->launch_state.launch_requested = false;
        app->launch_state.auto_launch = true;
        const int before = starts();
        row.set();
        auto f = draw_only();
        if (row.button) {
            const Recorded* button = in_card(f, row.button, Kind::Button);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->enabled, row.launches);
        }
        EXPECT_EQ(launch_kind() == LaunchKind::Running, row.launches);
        app->instance_sync_state.sync_task.reset();
        app->manifest_state.fetch_task.reset();
        app->metadata_state.metadata_task.reset();
        if (row.launches) {
            EXPECT_FALSE(app->launch_state.auto_launch) << "the request acted once";
            ASSERT_TRUE(frames_until([&] { return launch_kind() == LaunchKind::Idle; }));
            for (int i = 0; i < 3; ++i) frame();
            EXPECT_EQ(starts(), before + 1);
        } else {
            EXPECT_EQ(starts(), before);
        }
    }
}

TEST_F(LaunchArea, AFailedLaunchIsShownAndNoSecretReachesALogOrTheWindow) {
    const AuthBackend elyby{shared::version::extra_version_metadata::ElyByAuthBackend{
        "client-id", "client-secret-value"}};
    ready();
    launcher::auth::AuthData player;
    player.access_token = "access-token-value";
    player.refresh_token = "refresh-token-value";
    player.user_info.username = "Alex";
    player.user_info.uuid = "87654321-4321-4321-4321-cba987654321";
    app->auth_state.auth_storage.insert(app->config, elyby, player);
    app->config.auth_profiles["A"] = {elyby.get_id(), "Alex"};
    const std::vector<std::string> secrets{"client-secret-value", "access-token-value",
                                           "refresh-token-value", elyby.get_id()};
    net_test::LogCapture panel_log("launcher::app::launch_state");
    net_test::LogCapture launch_log_records("launcher::launcher::launch");

    // Online with the sign-in agent's server, but no agent jar synced for it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        click("Launch");
        draw_only();
        auto f = frame();
        EXPECT_EQ(launch_kind(), LaunchKind::LaunchFailed);
        EXPECT_NE(in_card(f, "Error launching", Kind::Label), nullptr);
        const Recorded* button = in_card(f, "Launch", Kind::Button);
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->enabled) << "the next press tries again";
        for (const auto& w : f)
            for (const std::string& secret : secrets)
                EXPECT_EQ(w.label.find(secret), std::string::npos) << w.label;
    }
    EXPECT_EQ(panel_log.texts(spdlog::level::err).size(), 2u);
    for (const auto* capture : {&panel_log, &launch_log_records})
        for (const auto& r : capture->records())
            for (const std::string& secret : secrets)
                EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
    EXPECT_EQ(starts(), 1);
}

}  // namespace
