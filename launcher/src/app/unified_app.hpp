// The application window.
#pragma once

#include "launcher/config/runtime_config.hpp"

namespace launcher::app::unified_app {

// Opens the window and runs its event loop until the window is closed.
void run_gui(config::Config config, bool launch);

}  // namespace launcher::app::unified_app
