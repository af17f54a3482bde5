#include "launcher/app/launcher_app.hpp"

namespace launcher::app::launcher_app {

LauncherApp::LauncherApp(config::Config config, bool auto_launch, GuiHandle gui)
    : config_(std::move(config)), auto_launch_(auto_launch), gui_(std::move(gui)) {}

void LauncherApp::top_bar() {}

void LauncherApp::main_screen() {}

}  // namespace launcher::app::launcher_app
