// The window's application object and its two phases: the updater, then the
// launcher. Run by the build tool, the launcher skips the updater.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>

#include <imgui.h>

#include "launcher/app/launcher_app.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/viewport.hpp"
#include "launcher/ui/window_shell.hpp"
#include "launcher/update_app/app.hpp"
#include "shared/base/error.hpp"

namespace launcher::app::unified_app {

// Set by the build tool (and scripts/run); its presence skips the self-update.
inline constexpr const char* BUILD_TOOL_MARKER = "VORN_HUB_FROM_BUILD_TOOL";

enum class Phase { Updater, Launcher };

// The phase a start begins with, from the marker's value (null when unset): any
// value that is valid UTF-8, even an empty one, means the launcher phase.
Phase starting_phase(const char* marker);

// Title, inner size and resizability of the window a phase starts with.
ViewportDescription window_options(Phase phase);

inline constexpr float LAUNCHER_WIDTH = 670;
inline constexpr float LAUNCHER_HEIGHT = 450;
inline constexpr float UPDATER_WIDTH = 300;
inline constexpr float UPDATER_HEIGHT = 150;

class UnifiedApp final : public window_shell::ShellApp {
  public:
    // Builds the app in its starting phase; the launcher phase is built at once.
    // `updater` says what the updater phase talks to (the build's server by default).
    // `services` are what the launcher phase talks to besides its panels.
    UnifiedApp(config::Config config, bool auto_launch, Phase phase, GuiHandle gui,
               ::launcher::update_app::app::UpdateSettings updater = {},
               launcher_app::Services services = {});

    void update(GuiContext& gui) override;
    std::array<float, 4> clear_color(const ImGuiStyle& visuals) const override;
    // While the updater still works, ends the process at once with status 0
    // instead of waiting for its tasks.
    void on_exit() override;
    void frame_shown() override;

    // Builds the launcher phase's state the first time; later calls do nothing.
    void initialize_launcher_app(GuiContext& gui);

    std::optional<update_app::UpdateApp> update_app;
    std::optional<LauncherApp> launcher_app;
    std::optional<config::Config> config;
    bool launcher_initialized = false;
    bool auto_launch = false;
    // Runs after every frame that went to the screen (the tests' build writes down
    // what it drew, once it shows).
    std::function<void()> after_frame;
    launcher_app::Services launcher_services;

  private:
    void draw(GuiContext& gui);
    void switch_to_launcher(GuiContext& gui);
    GuiHandle gui_;
};

// The app creator: the look, the zoom and the fonts, then the app.
[[nodiscard]] shared::Result<std::unique_ptr<UnifiedApp>> create_app(
    config::Config config, bool launch, Phase phase, const GuiHandle& gui,
    ::launcher::update_app::app::UpdateSettings updater = {}, launcher_app::Services services = {});

// Opens the window and runs it until it is closed. The window system failing to
// start, the window or its icon failing are returned as errors.
// `updater` says what the updater phase talks to (the build's server by default).
// `after_frame` runs after every frame shown; `services` are the launcher phase's.
[[nodiscard]] shared::Status run_gui(config::Config config, bool launch,
                                     ::launcher::update_app::app::UpdateSettings updater = {},
                                     std::function<void()> after_frame = {},
                                     launcher_app::Services services = {});

}  // namespace launcher::app::unified_app
