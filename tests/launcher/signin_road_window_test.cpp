// The sign-in roads in the real window, on the demo's fakes of the three services, with the
// demo's stand-in browser on PATH: a Microsoft, an Ely.by and a Telegram account added
// through the account windows and each then played, and a stored account whose service is
// gone played offline. Each road ends with the arguments the stand-in game printed.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/auth/auth_storage.hpp"
#include "launcher/config/runtime_config.hpp"
#include "shared/version/extra_version_metadata.hpp"
#include "support/demo_signin_services.hpp"
#include "support/fake_java.hpp"
#include "support/fake_server.hpp"
#include "support/playable_instances.hpp"
#include "support/required_tools.hpp"
#include "support/temp_home.hpp"
#include "window_driver.hpp"

namespace {

namespace fs = std::filesystem;
namespace evm = shared::version::extra_version_metadata;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::SignInServices;
using test_support::WindowDriver;
using test_support::write_file;

// Fixture for the tests below: a temporary home, a local server with the playable instances, and
// helpers that write the launcher's config and read back its logs. The sign-in services are not
// kept here, because each test creates its own with the settings it needs.
class SignInRoadTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(tmp_dir());
        const fs::path standins = VORN_JAVA_STANDINS_DIR;
        if (!fs::exists(standins / "game.jar")) return;
        table_.attach(server_);
        server_.start();
        // The instances are built with the server's own URL, so this comes after the start. The
        // returned value holds the manifest path, the agent URL and the agent's hash that config()
        // and env() pass on.
        served_ = test_support::serve_playable_instances(
            table_, server_.url(), read_file(standins / "game.jar"),
            read_file(standins / "agent.jar"), home() / "scratch");
    }

    // The launcher's defaults with the local manifest as both the selected source and the only
    // extra one. A test changes the returned copy before write_config() if it needs an account or
    // an instance chosen.
    launcher::config::Config config() const {
        auto config = launcher::config::Config::defaults();
        config.selected_version_manifest_url = server_.url(served_.manifest_path);
        config.extra_version_manifest_urls = {config.selected_version_manifest_url};
        // As in the demo: the window stays while the game runs and shows how it ended.
        config.hide_launcher_after_launch = false;
        return config;
    }
    // Has to run before the WindowDriver is created, since that starts the launcher on this home.
    void write_config(const launcher::config::Config& config) const {
        write_file(data_dir() / "config.json",
                   launcher::config::runtime_config::serialize_config(config));
    }

    std::vector<std::pair<std::string, std::string>> env(const SignInServices& services) const {
        // The agent URL and its SHA-256 both come from served_, so they describe the same jar. The
        // update address is port 1 on the loopback interface, so requests to it stay on this
        // machine.
        std::vector<std::pair<std::string, std::string>> out = {
            {"VORN_HUB_FROM_BUILD_TOOL", "1"},
            {"VORN_TEST_UPDATE_API_BASE", "http://127.0.0.1:1"},
            {"VORN_TEST_AUTHLIB_INJECTOR_URL", served_.agent_url},
            {"VORN_TEST_AUTHLIB_INJECTOR_SHA256", served_.agent_sha256}};
        for (const auto& kv : services.launcher_env()) out.push_back(kv);
        // The stand-in browser before any other opener.
        const char* path = std::getenv("PATH");
        out.emplace_back("PATH", std::string(VORN_DEMO_BROWSER_DIR) + ":" + (path ? path : ""));
        return out;
    }

    std::string launch_log() const {
        return read_file(data_dir() / "logs" / "latest_minecraft_launch.log");
    }
    // No token or code of the services in the launcher's log or the game's.
    void expect_no_secrets(const SignInServices& services) const {
        // Both logs are joined and searched once for each secret. The failure message leaves the
        // secret out, so a failing run does not print it again.
        const std::string logs = read_file(data_dir() / "logs" / "launcher.log") + launch_log();
        for (const auto& secret : services.secrets())
            EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret in the logs";
    }

    // Members are destroyed in reverse order, so table_ outlives the server_ it is attached to.
    test_support::BodyTable table_;
    test_support::FakeServer server_;
    test_support::PlayableInstances served_;
};

// Every sign-in waits at the player's side until the test has seen its window.
test_support::SignInSettings held() {
    test_support::SignInSettings settings;
    settings.held = true;
    settings.telegram_confirm_after = 0ms;
    return settings;
}

// A macro, so that its checks expand in the test body itself and not in a helper function.
#define REQUIRE_SIGNIN_ROAD_TOOLS()                                         \
    REQUIRE_TOOLS("Xvfb", "xwininfo", "import", "xdotool", "java", "curl"); \
    VORN_REQUIRE_JAVA_STANDINS(fs::exists(fs::path(VORN_JAVA_STANDINS_DIR) / "game.jar"))

// Clicks the field, types, then waits until a drawn frame shows the whole text as the field's
// value. A password field only has to be present, as its value is not compared. Returns false on
// any failure, and the caller adds the launcher's output.
bool fill(WindowDriver& d, std::string_view kind, std::string_view field, const std::string& text) {
    if (!d.click(kind, field, 60s) || !d.type(text)) return false;
    return d.wait_for(
        [&] {
            auto w = d.find(kind, field);
            return w && (kind == "password_field" || w->value == text);
        },
        60s);
}

// The comparison is exact, so a name followed by " (Offline)" does not pass for the plain name.
// The sign-in tests thus also prove that the account is not shown as offline.
bool account_shown(WindowDriver& d, const std::string& text) {
    return d.wait_for(
        [&] {
            auto c = d.find("combo", "select_account");
            return c && c->value == text;
        },
        120s);
}

// From the account row's "+" (the last "+": the instance row has one too) to the sign-in
// window, with the add-account window looked at on the way.
void add_account(
    WindowDriver& d, const std::string& type, const std::string& shot,
    const std::function<void()>& fields = [] {}) {
    // A failed ASSERT returns only from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test too. The same holds for play().
    ASSERT_TRUE(pick(d, "instances", "Plain")) << d.output();
    ASSERT_TRUE(d.click_last("button", "+", 120s)) << d.output();
    ASSERT_TRUE(pick(d, "new_account_type", type)) << d.output();
    // Runs once the account type is picked and before the form is submitted, so a test can fill in
    // what that type asks for. The default does nothing, which is enough for Microsoft.
    ASSERT_NO_FATAL_FAILURE(fields());
    ASSERT_TRUE(d.screenshot(shot + "_add_account.png"));
    ASSERT_TRUE(d.click("button", "Add and authenticate", 60s)) << d.output();
    ASSERT_TRUE(d.wait_for([&] { return d.find("window", "Authorization").has_value(); }, 120s))
        << d.output();
}

// Plays "Plain", whose game ends with status 1, to its end.
void play(WindowDriver& d, const std::string& shot) {
    ASSERT_TRUE(d.click("button", "Download and launch", 180s)) << d.output();
    // The exit label can be seen here because config() keeps the launcher's window open during the
    // game.
    ASSERT_TRUE(d.wait_for(
        [&] { return d.find("label", "Process exited with code: 1").has_value(); }, 240s))
        << d.output();
    ASSERT_TRUE(d.screenshot(shot + "_played.png"));
}

// Matches a flag and its value on consecutive lines: "--userType" with "mojang" looks for "ARG
// --userType", a line break, "ARG mojang" and a line break. The final line break keeps a longer
// value that merely begins with the expected one from matching.
bool has_pair(const std::string& log, const std::string& flag, const std::string& value) {
    return log.find("ARG " + flag + "\nARG " + value + "\n") != std::string::npos;
}

TEST_F(SignInRoadTest, MicrosoftDeviceCodeApprovedOnTheServedPagePlaysWithoutTheAgent) {
    REQUIRE_SIGNIN_ROAD_TOOLS();
    SignInServices services(held());
    write_config(config());
    // Declared after services, so the driver is destroyed first and the services are still there
    // while the launcher is.
    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out", env(services));
    ASSERT_TRUE(d.started()) << d.output();
    ASSERT_NO_FATAL_FAILURE(add_account(d, "Microsoft", "microsoft"));
    // The code and the verification page, while the tokens are still held back.
    ASSERT_TRUE(d.wait_for([&] { return d.find("window", "Authorization").has_value(); }, 120s));
    ASSERT_TRUE(d.screenshot("microsoft_device_code.png"));
    // The approval must be counted before release(): this shows that the page was reached through
    // the browser while the sign-in was still held.
    ASSERT_TRUE(d.wait_for([&] { return services.approved_on_page() == 1; }, 120s))
        << "the stand-in browser opened the verification page with the code";
    services.release();
    ASSERT_TRUE(account_shown(d, SignInServices::MICROSOFT_PLAYER)) << d.output();

    ASSERT_NO_FATAL_FAILURE(play(d, "microsoft"));
    // Read after play() has seen the game exit, so the checks work on the log of a finished run.
    const std::string log = launch_log();
    EXPECT_TRUE(has_pair(log, "--username", SignInServices::MICROSOFT_PLAYER)) << log;
    EXPECT_TRUE(has_pair(log, "--userType", "mojang")) << log;
    EXPECT_EQ(log.find("AGENT"), std::string::npos) << "no agent for a Microsoft account";
    expect_no_secrets(services);
    EXPECT_EQ(d.finish(120s), 0) << d.output();
}

TEST_F(SignInRoadTest, ElyByRedirectThroughTheStandInBrowserPlaysWithTheAgent) {
    REQUIRE_SIGNIN_ROAD_TOOLS();
    SignInServices services(held());
    write_config(config());
    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out", env(services));
    ASSERT_TRUE(d.started()) << d.output();
    // The ASSERTs inside the lambda leave only the lambda. add_account checks for that after
    // calling it, so a field that could not be filled stops the road before the form is submitted.
    ASSERT_NO_FATAL_FAILURE(add_account(d, "Ely.by", "elyby", [&] {
        ASSERT_TRUE(fill(d, "text_field", "client_id", SignInServices::ELYBY_CLIENT_ID))
            << d.output();
        ASSERT_TRUE(fill(d, "password_field", "client_secret", SignInServices::ELYBY_CLIENT_SECRET))
            << d.output();
    }));
    // The link to the authorization page, which the stand-in browser waits on.
    ASSERT_TRUE(d.wait_for([&] { return d.find("window", "Authorization").has_value(); }, 120s));
    ASSERT_TRUE(d.screenshot("elyby_authorization.png"));
    services.release();
    ASSERT_TRUE(account_shown(d, SignInServices::ELYBY_PLAYER)) << d.output();
    // Polled, because the account can appear in the window before the browser has followed the
    // redirect to the success page.
    EXPECT_TRUE(d.wait_for(
        [&] { return services.requests("/elyby/account/oauth2/code/success") == 1; }, 60s))
        << "the launcher's redirect sends the browser on to the service's success page";

    ASSERT_NO_FATAL_FAILURE(play(d, "elyby"));
    const std::string log = launch_log();
    // The agent line must carry this service's base URL and nothing after it, which ties the
    // launch to the account's own backend and not just to some agent.
    EXPECT_NE(log.find("AGENT " + services.elyby_base_url() + "\n"), std::string::npos) << log;
    EXPECT_TRUE(has_pair(log, "--username", SignInServices::ELYBY_PLAYER)) << log;
    EXPECT_TRUE(has_pair(log, "--userType", "mojang")) << log;
    expect_no_secrets(services);
    EXPECT_EQ(d.finish(120s), 0) << d.output();
}

TEST_F(SignInRoadTest, TelegramLoginConfirmedInTheBotPlaysWithTheAgent) {
    REQUIRE_SIGNIN_ROAD_TOOLS();
    SignInServices services(held());
    write_config(config());
    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out", env(services));
    ASSERT_TRUE(d.started()) << d.output();
    ASSERT_NO_FATAL_FAILURE(add_account(d, "Telegram", "telegram", [&] {
        // The base URL typed here is the one expected on the agent line after the game has run.
        ASSERT_TRUE(fill(d, "text_field", "auth_base_url", services.telegram_url())) << d.output();
    }));
    // The bot's start link while the poll is held.
    ASSERT_TRUE(d.wait_for(
        [&] {
            // Looked up by the fixed part of the link; the value after "start=" is not compared.
            auto link = d.find_last("hyperlink", "https://t.me/vorn_hub_demo_bot?start=");
            return link.has_value();
        },
        120s))
        << d.output();
    ASSERT_TRUE(d.screenshot("telegram_bot_link.png"));
    services.release();
    ASSERT_TRUE(account_shown(d, SignInServices::TELEGRAM_PLAYER)) << d.output();

    ASSERT_NO_FATAL_FAILURE(play(d, "telegram"));
    const std::string log = launch_log();
    EXPECT_NE(log.find("AGENT " + services.telegram_url() + "\n"), std::string::npos) << log;
    EXPECT_TRUE(has_pair(log, "--username", SignInServices::TELEGRAM_PLAYER)) << log;
    EXPECT_TRUE(has_pair(log, "--userType", "mojang")) << log;
    expect_no_secrets(services);
    EXPECT_EQ(d.finish(120s), 0) << d.output();
}

TEST_F(SignInRoadTest, AStoredAccountWithoutItsServicePlaysOffline) {
    REQUIRE_SIGNIN_ROAD_TOOLS();
    // An Ely.by account signed in on an earlier day, chosen for "Plain"; its service is
    // gone now.
    SignInServices services;
    // Stopped before the launcher starts, while env() still passes on the addresses of these
    // services. No held() settings are needed, as nobody signs in here.
    services.stop();
    const evm::AuthBackend backend{evm::ElyByAuthBackend{SignInServices::ELYBY_CLIENT_ID,
                                                         SignInServices::ELYBY_CLIENT_SECRET}};
    // The this-> is needed: inside its own initializer the name config already means the new local
    // variable, which hides the member function.
    auto config = this->config();
    config.selected_instance_name = "Plain";
    // The profile refers to the account by backend id and player name. The same backend and name
    // go into the storage below, so the launcher can find the account for "Plain".
    config.auth_profiles["Plain"] = {backend.get_id(), SignInServices::ELYBY_PLAYER};
    write_config(config);
    {
        // The block ends the storage object's life before the launcher starts on the same home.
        auto storage = launcher::auth::AuthStorage::load(config);
        ASSERT_TRUE(storage) << storage.error().display();
        storage->insert(
            config, backend,
            {.access_token = "ely-access-stored-1f2e3d",
             .refresh_token = std::nullopt,
             .user_info = {"2f5e7d3c-1b4a-4c6d-8e9f-0a1b2c3d4e5f", SignInServices::ELYBY_PLAYER}});
    }

    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out", env(services));
    ASSERT_TRUE(d.started()) << d.output();
    ASSERT_TRUE(account_shown(d, std::string(SignInServices::ELYBY_PLAYER) + " (Offline)"))
        << d.output();
    ASSERT_TRUE(d.screenshot("offline_account.png"));

    // The first play syncs the instance; after it the button plays offline.
    ASSERT_NO_FATAL_FAILURE(play(d, "offline_first"));
    // Checked without a wait, since play() returns only after the exit label has been drawn. The
    // second launch cannot use play(), which clicks "Download and launch".
    ASSERT_TRUE(d.find("button", "Launch (Offline)")) << d.output();
    const fs::path game_dir = data_dir() / "instances" / "Plain" / "minecraft";
    // Written only after the first play, which has to run to its end. The file holds the second
    // game open so that its running state can be observed, until it is removed below.
    write_file(game_dir / "hang", "");
    ASSERT_TRUE(d.click("button", "Launch (Offline)", 120s)) << d.output();
    ASSERT_TRUE(d.wait_for([&] { return d.find("button", "Kill Minecraft").has_value(); }, 120s))
        << d.output();
    // The "DIR " line shows that the second game has begun to print. The log is copied right after
    // it, so the argument lines checked below have to be there by then.
    ASSERT_TRUE(d.wait_for(
        [&] {
            return fs::exists(game_dir / "hang") && launch_log().find("DIR ") != std::string::npos;
        },
        120s));
    const std::string log = launch_log();
    fs::remove(game_dir / "hang");
    // The game can end now that the file is gone, and the label confirms the same status 1 as in
    // the first play.
    ASSERT_TRUE(d.wait_for(
        [&] { return d.find("label", "Process exited with code: 1").has_value(); }, 240s))
        << d.output();
    ASSERT_TRUE(d.screenshot("offline_played.png"));
    EXPECT_TRUE(has_pair(log, "--username", SignInServices::ELYBY_PLAYER)) << log;
    // The account kind differs from the sign-in roads, which expect "mojang", while the player
    // name stays that of the stored account.
    EXPECT_TRUE(has_pair(log, "--userType", "offline")) << log;
    EXPECT_EQ(log.find("AGENT"), std::string::npos) << "no agent without a connection";
    EXPECT_EQ(d.finish(120s), 0) << d.output();
}

}  // namespace
