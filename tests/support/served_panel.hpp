// Headless panel tests over a temporary home and a fake server on 127.0.0.1: the
// panel harness, the server with its body table and the answers a test may hold back,
// and a pool for the tasks that must run beside the frames. The main screen's tests
// build the launcher on it. Header-only, for the launcher's tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "launcher/app/launcher_app.hpp"
#include "support/fake_server.hpp"
#include "support/offline_services.hpp"
#include "support/panel_harness.hpp"
#include "support/request_gate.hpp"
#include "support/small_instance.hpp"
#include "support/temp_home.hpp"

namespace test_support {

class ServedPanelTest : public TempHome {
  protected:
    using Kind = launcher::app::widgets::Kind;
    using Recorded = launcher::app::widgets::Recorded;

    void TearDown() override {
        // Held answers go first: a task waiting for one would hold up its owner's end.
        gate.release();
        stop_tasks();
        server.stop();
        TempHome::TearDown();
    }
    // Ends what the test started that runs tasks; the server stops after it.
    virtual void stop_tasks() {}

    // Starts the server: the gate's paths and the test's own handlers first, the table
    // for every other path.
    void start_server() {
        table.attach(server);
        server.start();
        base = server.url();
    }

    static const Recorded* find(const std::vector<Recorded>& f, std::string_view label,
                                std::optional<Kind> kind = std::nullopt) {
        return PanelHarness::find(f, label, kind);
    }

    PanelHarness h;
    RequestGate gate;
    FakeServer server;
    BodyTable table;
    std::unique_ptr<boost::asio::thread_pool> pool;
    std::string base;
};

// The launcher's main screen over that server, its manifest at "/manifest.json": the
// top bar and the card, each in a window of its own as the launcher's window has them.
class MainScreenTest : public ServedPanelTest {
  protected:
    using LauncherApp = launcher::app::LauncherApp;
    using Services = launcher::app::launcher_app::Services;

    void SetUp() override {
        ServedPanelTest::SetUp();
        config = launcher::config::Config::defaults();
    }
    void stop_tasks() override {
        app.reset();
        pool.reset();
    }
    void start_server() {
        ServedPanelTest::start_server();
        config.selected_version_manifest_url = base + "/manifest.json";
    }
    void serve_manifest(const std::vector<shared::version::version_manifest::VersionInfo>& v) {
        table.put("/manifest.json", manifest_json(v));
    }

    // With `threads`, tasks run on a pool of their own instead of the harness's
    // io_context, so a held request does not hold the frames.
    void start(bool threads = false) {
        std::optional<launcher::app::panel::Executor> executor = h.executor();
        if (threads) {
            pool = std::make_unique<boost::asio::thread_pool>(4);
            executor = pool->get_executor();
        }
        app = std::make_unique<LauncherApp>(config, launch_flag, h.gui, executor, services());
    }
    // Nothing outside this machine; the directories the launcher would open are noted.
    virtual Services services() {
        Services s = offline_services();
        s.open_path = [this](const std::filesystem::path& p) -> shared::Status {
            opened.push_back(p);
            if (open_fails) return shared::fail("no program to open files with");
            return {};
        };
        return s;
    }

    void draw() {
        namespace widgets = launcher::app::widgets;
        widgets::begin_window("top_panel", "top_panel");
        app->top_bar();
        widgets::end_window();
        widgets::begin_window("card", "card");
        app->main_screen();
        widgets::end_window();
    }
    std::vector<Recorded> frame() {
        return h.step([this] { draw(); });
    }
    std::vector<Recorded> draw_only() {
        return h.draw_only([this] { draw(); });
    }
    bool frames_until(const std::function<bool()>& done) {
        return h.step_until([&] { draw(); }, done, frame_limit);
    }
    // No task of the screen's runs; a suite adds the tasks it waits for as well.
    virtual bool idle() const {
        return !app->manifest_state.fetch_task && !app->metadata_state.metadata_task &&
               !app->instance_sync_state.sync_task && !app->store_busy();
    }
    // Frames until idle, then one more.
    std::vector<Recorded> settle() {
        EXPECT_TRUE(frames_until([&] { return idle(); }));
        return frame();
    }

    void click(std::string_view label, std::string_view window = {}) {
        ASSERT_TRUE(launcher::app::widgets::recorder().click(label, window)) << label;
    }
    static bool has_window(const std::vector<Recorded>& f, std::string_view title) {
        return find(f, title, Kind::Window) != nullptr;
    }

    // A pack provisioning that runs on the harness's io_context, only when a step runs it.
    void set_pending_provisioning() {
        using launcher::app::packwiz_provision_state::ProvisionResult;
        app->packwiz_provision_state.task =
            launcher::app::BackgroundTask<ProvisionResult>::with_callback(
                [](std::stop_token) { return ProvisionResult{}; }, h.io, [] {});
    }

    // The status line as drawn, "<none>" without one, "<not drawn>" when the frame
    // lacks it.
    std::string line_text(const std::vector<Recorded>& f) const {
        auto line = app->status_line();
        if (!line) return "<none>";
        const std::string text = line->message.to_string(app->config.lang);
        return find(f, text, Kind::Label) ? text : "<not drawn>";
    }
    nlohmann::json saved_config() const {
        return nlohmann::json::parse(read_file(data_dir() / "config.json"));
    }

    // Frames a wait may take before it fails.
    int frame_limit = 2000;
    // The command line's `launch` flag.
    bool launch_flag = false;
    launcher::config::Config config;
    std::vector<std::filesystem::path> opened;
    bool open_fails = false;  // as on a system without an opener
    std::unique_ptr<LauncherApp> app;
};

}  // namespace test_support
