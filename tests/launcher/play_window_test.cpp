// The whole road in the real window: a fake manifest with two playable instances, an
// offline account added through the account windows, "Download and launch" pressed, the
// sync shown, the real `java` running our tiny game, its exit code shown; a game killed;
// and, with the hide option, the window gone while the game runs and the launcher
// leaving with the game's status 0.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "launcher/config/runtime_config.hpp"
#include "support/fake_java.hpp"
#include "support/fake_server.hpp"
#include "support/playable_instances.hpp"
#include "support/required_tools.hpp"
#include "support/temp_home.hpp"
#include "window_driver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DrawnWidget;
using test_support::read_file;
using test_support::WindowDriver;
using test_support::write_file;

class PlayWindowTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(tmp_dir());
    }

    void write_config(const std::string& manifest_url, bool hide) {
        auto config = launcher::config::Config::defaults();
        config.selected_version_manifest_url = manifest_url;
        config.extra_version_manifest_urls = {manifest_url};
        config.hide_launcher_after_launch = hide;
        write_file(data_dir() / "config.json",
                   launcher::config::runtime_config::serialize_config(config));
    }

    std::vector<std::pair<std::string, std::string>> env(
        const test_support::PlayableInstances& served) const {
        return {{"VORN_HUB_FROM_BUILD_TOOL", "1"},
                {"VORN_TEST_UPDATE_API_BASE", "http://127.0.0.1:1"},
                {"VORN_TEST_AUTHLIB_INJECTOR_URL", served.agent_url},
                {"VORN_TEST_AUTHLIB_INJECTOR_SHA256", served.agent_sha256}};
    }

    fs::path game_dir(const std::string& name) const {
        return data_dir() / "instances" / name / "minecraft";
    }
};

bool click_last(WindowDriver& d, std::string_view kind, std::string_view prefix) {
    return d.click_last(kind, prefix, 120s);
}

TEST_F(PlayWindowTest, AnOfflineAccountDownloadsLaunchesAndShowsTheGamesExit) {
    REQUIRE_TOOLS("Xvfb", "xwininfo", "import", "xdotool", "java");
    const fs::path standins = VORN_JAVA_STANDINS_DIR;
    VORN_REQUIRE_JAVA_STANDINS(fs::exists(standins / "game.jar"));
    const std::string game = read_file(standins / "game.jar");

    // The client jar is held back until the progress window was seen.
    test_support::Gate gate;
    test_support::BodyTable table;
    test_support::FakeServer server;
    server.http().Get("/plain-1/client.jar", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait(120s);
        res.set_content(game, "application/java-archive");
    });
    table.attach(server);
    server.start();
    const auto served = test_support::serve_playable_instances(
        table, server.url(), game, read_file(standins / "agent.jar"), home() / "scratch");
    write_config(server.url(served.manifest_path), false);

    {
        WindowDriver d(VORN_HUB_TEST_EXE, home() / "run1", env(served));
        ASSERT_TRUE(d.started()) << d.output();
        ASSERT_TRUE(pick(d, "instances", "Plain")) << d.output();

        // An offline account, through "+", the add-account window and the nickname.
        ASSERT_TRUE(click_last(d, "button", "+")) << d.output();
        ASSERT_TRUE(pick(d, "new_account_type", "Offline")) << d.output();
        ASSERT_TRUE(d.click("button", "Add and authenticate", 60s)) << d.output();
        ASSERT_TRUE(d.click("text_field", "nickname", 60s)) << d.output();
        d.type("Steve_1");
        ASSERT_TRUE(d.wait_for(
            [&] {
                auto b = d.find_last("button", "Add account");
                return b && b->enabled;
            },
            60s));
        ASSERT_TRUE(click_last(d, "button", "Add account")) << d.output();
        ASSERT_TRUE(d.wait_for(
            [&] {
                auto c = d.find("combo", "select_account");
                return c && c->value == "Steve_1";
            },
            120s))
            << d.output();

        // Download and launch: the sync shows its progress while the jar is held.
        ASSERT_TRUE(d.click("button", "Download and launch", 180s)) << d.output();
        ASSERT_TRUE(d.wait_for(
            [&] { return d.find("window", "Instance sync progress").has_value(); }, 120s))
            << d.output();
        const auto progress = d.screenshot("road_sync_progress.png");
        ASSERT_TRUE(progress);
        gate.open();

        // The game runs and ends with status 1.
        std::optional<DrawnWidget> exited;
        ASSERT_TRUE(d.wait_for(
            [&] { return (exited = d.find("label", "Process exited with code: 1")).has_value(); },
            240s))
            << d.output();
        EXPECT_TRUE(d.find("button", "Open logs folder"));
        const auto shot = d.screenshot("road_exit_code.png");
        ASSERT_TRUE(shot);

        const std::string log = read_file(data_dir() / "logs" / "latest_minecraft_launch.log");
        EXPECT_NE(log.find("ARG Steve_1"), std::string::npos) << log;
        EXPECT_NE(log.find("ARG " + game_dir("Plain").string()), std::string::npos) << log;
        EXPECT_NE(log.find("ARG plain-1-assets"), std::string::npos) << log;
        EXPECT_EQ(log.find("AGENT"), std::string::npos) << "no agent for an offline player";

        // A game that runs on is killed from the window: code -1.
        write_file(game_dir("Plain") / "hang", "");
        ASSERT_TRUE(click_last(d, "button", "Launch")) << d.output();
        ASSERT_TRUE(d.click("button", "Kill Minecraft", 120s)) << d.output();
        ASSERT_TRUE(d.wait_for(
            [&] { return d.find("label", "Process exited with code: -1").has_value(); }, 120s))
            << d.output();
        d.screenshot("road_killed.png");
        EXPECT_EQ(d.finish(120s), 0) << d.output();
    }

    // With the hide option: the window goes while the game runs, and the launcher leaves
    // with the game's status 0.
    write_config(server.url(served.manifest_path), true);
    {
        // This run ends the launcher by itself. Leak checking is off for it: Mesa's
        // driver, unloaded when the window system shuts down, leaves allocations no
        // suppression can name.
        auto run2 = env(served);
        const char* asan = std::getenv("ASAN_OPTIONS");
        run2.emplace_back("ASAN_OPTIONS",
                          std::string(asan ? asan : "") + (asan ? ":" : "") + "detect_leaks=0");
        WindowDriver d(VORN_HUB_TEST_EXE, home() / "run2", run2);
        ASSERT_TRUE(d.started()) << d.output();
        ASSERT_TRUE(pick(d, "instances", "Loader")) << d.output();
        ASSERT_TRUE(pick(d, "select_account", "Steve_1")) << d.output();
        fs::create_directories(game_dir("Loader"));
        write_file(game_dir("Loader") / "hang", "");
        ASSERT_TRUE(d.click("button", "Download and launch", 180s)) << d.output();
        ASSERT_TRUE(d.wait_for([&] { return d.mapped() == std::optional<bool>(false); }, 240s))
            << d.output();
        fs::remove(game_dir("Loader") / "hang");
        EXPECT_EQ(d.finish(120s, false), 0) << d.output();
        const std::string log = read_file(data_dir() / "logs" / "latest_minecraft_launch.log");
        EXPECT_NE(log.find("ARG --loader"), std::string::npos) << log;
    }
}

}  // namespace
