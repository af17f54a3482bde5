/*
 * Wraps two config calls so that a failure goes to exit_with_error and callers have no error to
 * handle.
 */
#include "launcher/app/panel.hpp"

#include <utility>

namespace launcher::app::panel {

void save_config(const config::Config& config) {
    if (auto saved = config.save(); !saved) shared::exit_with_error(saved.error());
}

std::filesystem::path launcher_dir_or_exit(const config::Config& config) {
    auto dir = config.get_launcher_dir();
    if (!dir) shared::exit_with_error(dir.error());
    return std::move(*dir);
}

}  // namespace launcher::app::panel
