#include "app/unified_app.hpp"

namespace launcher::app::unified_app {

void run_gui(config::Config, bool) {}

}  // namespace launcher::app::unified_app
