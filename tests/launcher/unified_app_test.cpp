// The window's phases, headless: which phase a start begins with, the switch from
// the updater to the launcher, the clear colour and the exit hook.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/app/unified_app.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/widgets.hpp"
#include "shared/build_constants.hpp"
#include "support/fake_server.hpp"
#include "support/headless_gui.hpp"
#include "support/offline_services.hpp"
#include "support/temp_home.hpp"
#include "updater_test_support.hpp"

namespace {

using namespace launcher::app;
using unified_app::Phase;
using unified_app::UnifiedApp;

TEST(StartingPhaseTest, MarkerPresenceAsTextDecides) {
    struct Case {
        const char* marker;
        Phase phase;
    };
    const Case cases[] = {
        {nullptr, Phase::Updater},         // unset
        {"", Phase::Launcher},             // present counts, not the value
        {"1", Phase::Launcher},            //
        {"Привет", Phase::Launcher},       // any valid text
        {"\xff", Phase::Updater},          // not UTF-8
        {"ok\xc3", Phase::Updater},        // cut-off sequence
        {"\xed\xa0\x80", Phase::Updater},  // a surrogate
        {"\xc0\xaf", Phase::Updater},      // overlong
    };
    for (const Case& c : cases)
        EXPECT_EQ(unified_app::starting_phase(c.marker), c.phase)
            << (c.marker ? c.marker : "(unset)");
}

TEST(WindowOptionsTest, TitleAndSizeByPhase) {
    ViewportDescription launcher = unified_app::window_options(Phase::Launcher);
    EXPECT_EQ(launcher.title, "Vorn Hub");
    EXPECT_EQ(launcher.width, 670);
    EXPECT_EQ(launcher.height, 450);
    EXPECT_TRUE(launcher.resizable);
    EXPECT_TRUE(launcher.centered);

    ViewportDescription updater = unified_app::window_options(Phase::Updater);
    EXPECT_EQ(updater.title, "Vorn Hub Updater");
    EXPECT_EQ(updater.width, 300);
    EXPECT_EQ(updater.height, 150);
    EXPECT_TRUE(updater.resizable);
    EXPECT_TRUE(updater.centered);
}

std::vector<std::string> described(const std::vector<ViewportCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(describe(c));
    return out;
}

bool drawn(const char* window) {
    for (const auto& w : widgets::recorder().frame())
        if (w.kind == widgets::Kind::Window && w.label == window) return true;
    return false;
}

launcher::config::Config russian_config() {
    auto config = launcher::config::Config::defaults();
    config.lang = launcher::lang::Lang::Russian;
    config.selected_instance_name = "pack";
    // The launcher phase fetches the manifest at once: from nowhere here.
    config.selected_version_manifest_url =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/manifest.json";
    return config;
}

launcher::app::launcher_app::Services offline() {
    return test_support::offline_services();
}

// The updater talks to a fake server that says the build is current once let go.
class PhaseSwitchTest : public test_support::TempHome {
  protected:
    std::unique_ptr<updater_test::FakeUpdateServer> server;
    test_support::HeadlessGui gui_frames;
    GuiHandle gui = std::make_shared<GuiContext>();
    std::uint64_t seen = 0;

    launcher::update_app::app::UpdateSettings updater() {
        const std::string id(shared::build_constants::BUILD_VERSION);
        server = std::make_unique<updater_test::FakeUpdateServer>(id, "");
        server->hold_version = true;
        server->start();
        launcher::update_app::app::UpdateSettings s;
        s.api_base = server->api();
        s.build_id = id;
        return s;
    }
    void frame(UnifiedApp& app) {
        seen = gui->repaint_requests();
        gui_frames.frame([&] { app.update(*gui); });
    }
    // Lets the check answer and draws the frames asked for until the switch.
    bool answer_and_switch(UnifiedApp& app) {
        server->release();
        return updater_test::pump(
            gui_frames, *gui, seen, [&] { app.update(*gui); },
            [&] { return app.launcher_initialized; });
    }
};

TEST_F(PhaseSwitchTest, SwitchSendsTheWindowCommandsInOrder) {
    struct Case {
        std::optional<Rect> outer;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {Rect{500, 400, 300, 150},
         {"OuterPosition(315, 250)", "InnerSize(670, 450)", "Resizable(false)", "Title(Vorn Hub)"}},
        // With a window frame: the outer corner moves, whatever the frame adds.
        {Rect{100, 80, 310, 180},
         {"OuterPosition(-85, -70)", "InnerSize(670, 450)", "Resizable(false)", "Title(Vorn Hub)"}},
        // Unknown: size, resizability and title change, the position does not.
        {std::nullopt, {"InnerSize(670, 450)", "Resizable(false)", "Title(Vorn Hub)"}},
    };
    for (const Case& c : cases) {
        gui->set_outer_rect(c.outer);
        UnifiedApp app(russian_config(), true, Phase::Updater, gui, updater(), offline());
        ASSERT_TRUE(app.update_app.has_value());
        EXPECT_FALSE(app.launcher_initialized);
        EXPECT_FALSE(app.launcher_app.has_value());

        // The updater shows "checking" in the configured language until the answer.
        frame(app);
        EXPECT_TRUE(gui->take_commands().empty());
        ASSERT_NE(widgets::recorder().find("Проверка обновлений..."), nullptr);
        EXPECT_TRUE(app.update_app.has_value());

        ASSERT_TRUE(answer_and_switch(app));
        EXPECT_EQ(described(gui->take_commands()), c.commands);
        EXPECT_TRUE(app.launcher_initialized);
        EXPECT_FALSE(app.update_app.has_value());
        ASSERT_TRUE(app.launcher_app.has_value());
        EXPECT_FALSE(app.config.has_value());
        EXPECT_EQ(app.launcher_app->config.selected_instance_name, "pack");
        EXPECT_TRUE(app.launcher_app->launch_state.auto_launch);
        // The main screen comes from the next frame on.
        EXPECT_FALSE(drawn("top_panel"));

        frame(app);
        EXPECT_TRUE(drawn("top_panel"));
        EXPECT_TRUE(drawn("central_panel"));
        EXPECT_TRUE(gui->take_commands().empty()) << "the switch happens once";
    }
}

TEST_F(PhaseSwitchTest, LauncherPhaseAtStartSendsNoCommand) {
    gui->set_outer_rect(Rect{177, 159, 670, 450});
    UnifiedApp app(russian_config(), false, Phase::Launcher, gui, {}, offline());
    EXPECT_TRUE(app.launcher_initialized);
    EXPECT_FALSE(app.update_app.has_value());
    ASSERT_TRUE(app.launcher_app.has_value());
    EXPECT_FALSE(app.launcher_app->launch_state.auto_launch);
    for (int i = 0; i < 5; ++i) gui_frames.frame([&] { app.update(*gui); });
    EXPECT_TRUE(gui->take_commands().empty());
    EXPECT_TRUE(drawn("top_panel"));

    // Building the launcher state again does nothing: the configuration is gone.
    app.launcher_app->settings_state.show_settings = true;
    app.initialize_launcher_app(*gui);
    EXPECT_TRUE(app.launcher_app->settings_state.show_settings);
}

TEST_F(PhaseSwitchTest, ClearColourByPhase) {
    const auto near = [](std::array<float, 4> got, std::array<float, 4> want) {
        for (int i = 0; i < 4; ++i)
            if (std::abs(got[i] - want[i]) > 1e-6f) return false;
        return true;
    };
    const ImGuiStyle& visuals = ImGui::GetStyle();
    const std::array<float, 4> window_bg{21 / 255.0f, 24 / 255.0f, 28 / 255.0f, 1.0f};
    // 12 at alpha 180, premultiplied: 12 * 180 / 255 = 8.47, stored as 8.
    const std::array<float, 4> translucent{8 / 255.0f, 8 / 255.0f, 8 / 255.0f, 180 / 255.0f};

    UnifiedApp launcher(russian_config(), false, Phase::Launcher, gui, {}, offline());
    EXPECT_TRUE(near(launcher.clear_color(visuals), window_bg));

    UnifiedApp updating(russian_config(), false, Phase::Updater, gui, updater(), offline());
    EXPECT_TRUE(near(updating.clear_color(visuals), translucent));
    frame(updating);
    EXPECT_TRUE(near(updating.clear_color(visuals), translucent));
    ASSERT_TRUE(answer_and_switch(updating));
    EXPECT_TRUE(near(updating.clear_color(visuals), window_bg));
}

using OnExitDeathTest = PhaseSwitchTest;

TEST_F(OnExitDeathTest, EndsTheProcessOnlyWhileTheUpdaterWorks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The check has not answered yet.
    UnifiedApp updating(russian_config(), false, Phase::Updater, gui, updater(), offline());
    EXPECT_EXIT(updating.on_exit(), ::testing::ExitedWithCode(0), "");

    // Launcher phase, at start or after the switch: nothing happens.
    UnifiedApp launcher(russian_config(), false, Phase::Launcher, gui, {}, offline());
    launcher.on_exit();
    frame(updating);
    ASSERT_TRUE(answer_and_switch(updating));
    updating.on_exit();
    SUCCEED();
}

}  // namespace
