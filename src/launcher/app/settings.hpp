// The settings controls of the top bar and the instance row.
//
// For now the buttons and the language choice; the contents of the settings and
// instance settings windows come with their own panel.
#pragma once

#include <optional>

#include "launcher/lang.hpp"

namespace launcher::app::settings {

struct SettingsState {
    bool show_settings = false;
    bool show_instance_settings = false;

    // What the user asked for while the controls were drawn.
    struct Intents {
        bool open_launcher_dir = false;
        std::optional<lang::Lang> lang;
    } intents;

    // The top bar's "📂", "⚙" and language combo, then the settings window.
    void render_settings(lang::Lang lang);
    // The instance row's "⚙", enabled with metadata while its window is closed.
    void render_instance_settings(lang::Lang lang, bool has_metadata);
};

}  // namespace launcher::app::settings

namespace launcher::app {
using settings::SettingsState;
}
