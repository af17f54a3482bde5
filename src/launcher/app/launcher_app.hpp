// The launcher phase's state: what the main screen works with.
//
// For now it holds the configuration and the command line's launch flag; the
// panels come with their own states.
#pragma once

#include "launcher/app/ui/gui_context.hpp"
#include "launcher/config/runtime_config.hpp"

namespace launcher::app::launcher_app {

class LauncherApp {
  public:
    LauncherApp(config::Config config, bool auto_launch, GuiHandle gui);

    // The content of the window's top panel.
    void top_bar();
    // The content of the main-screen card.
    void main_screen();

    const config::Config& config() const { return config_; }
    bool auto_launch() const { return auto_launch_; }

  private:
    config::Config config_;
    bool auto_launch_;
    GuiHandle gui_;
};

}  // namespace launcher::app::launcher_app

namespace launcher::app {
using launcher_app::LauncherApp;
}
