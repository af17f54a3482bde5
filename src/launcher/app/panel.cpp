#include "launcher/app/panel.hpp"

namespace launcher::app::panel {

void save_config(const config::Config& config) {
    if (auto saved = config.save(); !saved) shared::exit_with_error(saved.error());
}

}  // namespace launcher::app::panel
