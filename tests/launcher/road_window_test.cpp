// The demo's roads in the real window, on the demo's own fakes, in one run of the
// launcher: a Java runtime downloaded before the game; a packwiz pack provisioned, synced
// and played; a new Fabric and a new Forge instance created, synced and played. Each ends
// with the arguments the tiny game printed into the launch log.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/config/runtime_config.hpp"
#include "support/demo_services.hpp"
#include "support/fake_java.hpp"
#include "support/fake_server.hpp"
#include "support/required_tools.hpp"
#include "support/temp_home.hpp"
#include "window_driver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::WindowDriver;
using test_support::write_file;

class RoadWindowTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(tmp_dir());
    }
    void TearDown() override {
        // A handler held at the gate lets the server stop.
        gate.open();
        server.reset();
        TempHome::TearDown();
    }

    // Serves the demo and writes a configuration that selects its manifest.
    void serve(test_support::DemoOptions options = {}) {
        const fs::path standins = VORN_JAVA_STANDINS_DIR;
        server = std::make_unique<test_support::FakeServer>(
            test_support::FakeServer::Options{.workers = 128});
        demo = test_support::serve_demo(*server, table, test_support::DemoFiles::read(standins),
                                        home() / "scratch", std::move(options));
        table.attach(*server);
        server->start();
        auto config = launcher::config::Config::defaults();
        config.selected_version_manifest_url = test_support::demo_manifest_url(demo);
        config.extra_version_manifest_urls = {config.selected_version_manifest_url};
        // As in the demo: the window stays while the game runs and after it ends.
        config.hide_launcher_after_launch = false;
        write_file(data_dir() / "config.json",
                   launcher::config::runtime_config::serialize_config(config));
    }

    std::unique_ptr<WindowDriver> open_window() {
        return std::make_unique<WindowDriver>(VORN_HUB_TEST_EXE, home() / "out",
                                              test_support::demo_environment(demo));
    }

    fs::path game_dir(const std::string& name) const {
        return data_dir() / "instances" / name / "minecraft";
    }
    std::string launch_log() const {
        return read_file(data_dir() / "logs" / "latest_minecraft_launch.log");
    }

    // Before the server, which answers from them.
    test_support::Gate gate;
    test_support::BodyTable table;
    std::unique_ptr<test_support::FakeServer> server;
    test_support::DemoServices demo;
};

bool have_standins() {
    return fs::exists(fs::path(VORN_JAVA_STANDINS_DIR) / "installer-play.jar");
}

#define REQUIRE_ROAD_TOOLS()                                        \
    REQUIRE_TOOLS("Xvfb", "xwininfo", "import", "xdotool", "java"); \
    VORN_REQUIRE_JAVA_STANDINS(have_standins())

bool shows(WindowDriver& d, std::string_view kind, std::string_view label,
           std::chrono::seconds limit = 120s) {
    return d.wait_for([&] { return d.find(kind, label).has_value(); }, limit);
}

// Opens a combo and clicks the entry that starts with `item`.
// An offline account for the selected instance, through the account row's "+" (the last
// "+" on screen), the add-account window and the nickname window.
// Clicks a widget of the rows below the status line until `took` holds: such a row moves when
// a status line comes or goes, so on a busy machine a click aimed at the frame before can land
// beside it.
bool click_until(WindowDriver& d, std::string_view kind, std::string_view label,
                 const std::function<bool()>& took, bool last = false) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!(last ? d.click_last(kind, label, 180s) : d.click(kind, label, 180s))) return false;
        if (d.wait_for(took, 30s)) return true;
    }
    return false;
}

bool add_offline_account(WindowDriver& d, const std::string& nickname) {
    const auto window_open = [&] { return d.find("combo", "new_account_type").has_value(); };
    if (!click_until(d, "button", "+", window_open, true) ||
        !pick(d, "new_account_type", "Offline") ||
        !d.click("button", "Add and authenticate", 60s) || !d.click("text_field", "nickname", 60s))
        return false;
    d.type(nickname);
    if (!d.wait_for(
            [&] {
                auto b = d.find_last("button", "Add account");
                return b && b->enabled;
            },
            60s) ||
        !d.click_last("button", "Add account", 60s))
        return false;
    return d.wait_for(
        [&] {
            auto c = d.find("combo", "select_account");
            return c && c->value == nickname;
        },
        120s);
}

// "Download and launch" took the press: it gave way to "Cancel launch", or at once to the game.
std::function<bool()> pressed(WindowDriver& d) {
    return [&d] { return !d.find("button", "Download and launch").has_value(); };
}

// The game ended well: its lines are in the launch log and "Launch" is back. An exit
// with 0 draws no line of its own.
bool played(WindowDriver& d, const fs::path& launch_log) {
    return d.wait_for(
        [&] {
            const auto launch = d.find_last("button", "Launch");
            return launch && launch->enabled &&
                   read_file(launch_log).find("ARG --gameDir\n") != std::string::npos;
        },
        240s);
}

// "Download and launch", then the game to its end.
bool download_and_play(WindowDriver& d, const fs::path& launch_log, const std::string& shot) {
    // The last game's log goes, so only this game's lines count.
    std::error_code ignored;
    fs::remove(launch_log, ignored);
    if (!click_until(d, "button", "Download and launch", pressed(d))) return false;
    const bool ended = played(d, launch_log);
    d.screenshot(shot);
    return ended && !d.find_last("label", "Process exited with code");
}

// The new-instance window: "+" of the instance row (the first "+" on screen), the game
// version, the loader with its default version, a name, and "Create instance"; then the
// new instance is picked.
bool create_instance(WindowDriver& d, const std::string& game, const std::string& loader,
                     const std::string& name, const std::string& shot) {
    if (!d.click("button", "+", 180s) || !pick(d, "versions", game) ||
        !pick(d, "loaders", loader) || !shows(d, "combo", "loader_versions") ||
        !d.click("text_field", "instance_name", 60s))
        return false;
    // The window keeps the name typed at its last opening: only the rest is typed.
    const auto field = d.find("text_field", "instance_name");
    if (!field || !name.starts_with(field->value) || !d.type(name.substr(field->value.size())) ||
        !shows(d, "button", "Create instance", 60s))
        return false;
    d.screenshot(shot);
    if (!d.click("button", "Create instance", 60s)) return false;
    if (!d.wait_for([&] { return !d.find("window", "New instance"); }, 240s)) return false;
    return pick(d, "instances", name);
}

void expect_played(const std::string& log, const std::string& nickname, const fs::path& game) {
    EXPECT_NE(log.find("ARG " + nickname), std::string::npos) << log;
    EXPECT_NE(log.find("ARG --gameDir\nARG " + game.string() + "\n"), std::string::npos) << log;
}

// One launcher start for every road: each is long, and a start under the sanitizers is
// slow on a small machine.
TEST_F(RoadWindowTest, EveryDemoRoadIsPlayedInTheWindow) {
    REQUIRE_ROAD_TOOLS();
    // The runtime's archive is held until its download window was seen.
    serve({.before_java_archive = [&] { gate.wait(240s); }});
    const fs::path log_file = data_dir() / "logs" / "latest_minecraft_launch.log";
    auto d = open_window();
    ASSERT_TRUE(d->started()) << d->output();

    // The Java road: the instance's Java 21 is downloaded, then the game runs on it.
    ASSERT_TRUE(pick(*d, "instances", demo.java_instance)) << d->output();
    ASSERT_TRUE(shows(*d, "label", "Java " + demo.java_major + " not installed", 240s))
        << d->output();
    ASSERT_TRUE(add_offline_account(*d, "Steve_1")) << d->output();
    ASSERT_TRUE(click_until(*d, "button", "Download and launch", pressed(*d))) << d->output();
    ASSERT_TRUE(d->wait_for(
        [&] {
            const auto f = d->frame();
            bool window = false, bar = false;
            for (const auto& w : f.widgets) {
                window |= w.kind == "window" && w.label == "Downloading Java...";
                bar |= w.kind == "progress_bar" && w.window == "Downloading Java...";
            }
            return window && bar && d->find("label", "Downloading Java...").has_value();
        },
        240s))
        << d->output();
    d->screenshot("java_download.png");
    gate.open();
    ASSERT_TRUE(played(*d, log_file)) << d->output() << launch_log();
    EXPECT_FALSE(d->find_last("label", "Process exited with code")) << launch_log();
    EXPECT_TRUE(shows(*d, "label", "Java " + demo.java_major + " installed"));
    d->screenshot("java_played.png");
    expect_played(launch_log(), "Steve_1", game_dir(demo.java_instance));
    // The downloaded runtime is the one the instance keeps.
    const auto config = nlohmann::json::parse(read_file(data_dir() / "config.json"));
    EXPECT_EQ(config["java_paths"][demo.java_instance],
              (data_dir() / "java" / demo.java_major / "bin" / "java").string())
        << config.dump();

    // The packwiz road: the pack's files land in the game directory.
    ASSERT_TRUE(pick(*d, "instances", demo.pack_instance)) << d->output();
    ASSERT_TRUE(add_offline_account(*d, "Steve_2")) << d->output();
    ASSERT_TRUE(download_and_play(*d, log_file, "pack_played.png")) << d->output() << launch_log();
    const fs::path pack_game = game_dir(demo.pack_instance);
    for (const auto& [path, bytes] : demo.pack_files)
        EXPECT_EQ(read_file(pack_game / path), bytes) << path;
    std::string log = launch_log();
    expect_played(log, "Steve_2", pack_game);
    EXPECT_NE(log.find("ARG --loader\nARG fabric\n"), std::string::npos) << log;

    // A new Fabric instance.
    ASSERT_TRUE(create_instance(*d, demo.game_version, "Fabric", "My Fabric", "fabric_create.png"))
        << d->output();
    ASSERT_TRUE(add_offline_account(*d, "Steve_3")) << d->output();
    ASSERT_TRUE(download_and_play(*d, log_file, "fabric_played.png"))
        << d->output() << launch_log();
    log = launch_log();
    expect_played(log, "Steve_3", game_dir("My Fabric"));
    EXPECT_NE(log.find("ARG --loader\nARG fabric\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fabric-loader-" + demo.fabric_version + ".jar"), std::string::npos) << log;

    // A new Forge instance: the recommended build was installed by the stand-in
    // installer, in its own directory.
    // Named after the last one, whose name the window keeps.
    ASSERT_TRUE(
        create_instance(*d, demo.game_version, "Forge", "My Fabric Forge", "forge_create.png"))
        << d->output();
    const fs::path install =
        data_dir() / ".forge" / (demo.game_version + "-" + demo.forge_recommended);
    EXPECT_EQ(read_file(install / "installer-runs.log").find("--installClient"), 0u);
    EXPECT_TRUE(fs::exists(install / "forge.lock"));
    ASSERT_TRUE(add_offline_account(*d, "Alex_4")) << d->output();
    ASSERT_TRUE(download_and_play(*d, log_file, "forge_played.png")) << d->output() << launch_log();
    log = launch_log();
    expect_played(log, "Alex_4", game_dir("My Fabric Forge"));
    EXPECT_NE(log.find("ARG --launchTarget\nARG forgeclient\n"), std::string::npos) << log;
    EXPECT_NE(log.find("forge-" + demo.forge_recommended + "-client.jar"), std::string::npos)
        << log;
    EXPECT_EQ(d->finish(120s), 0) << d->output();
}

}  // namespace
