// The settings controls' drawing.
#include "launcher/app/settings.hpp"
#include "launcher/app/ui/widgets.hpp"

namespace launcher::app::settings {

namespace {
using M = lang::LangMessage::Kind;
std::string text(M kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}
}  // namespace

void SettingsState::render_settings(lang::Lang lang) {
    if (widgets::button("📂")) intents.open_launcher_dir = true;
    if (widgets::button("⚙", !show_settings)) show_settings = true;

    // Each language is listed under its own name.
    const std::vector<std::string> items{text(M::LanguageName, lang::Lang::English),
                                         text(M::LanguageName, lang::Lang::Russian)};
    int index = lang == lang::Lang::English ? 0 : 1;
    if (widgets::combo("language", "🌐 " + text(M::LanguageName, lang), items, index))
        intents.lang = index == 0 ? lang::Lang::English : lang::Lang::Russian;

    if (show_settings) {
        // The settings' contents come with their own panel.
        if (widgets::begin_window(text(M::Settings, lang), "settings", &show_settings,
                                  ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoCollapse))
            widgets::space(80);
        widgets::end_window();
    }
}

void SettingsState::render_instance_settings(lang::Lang, bool has_metadata) {
    if (widgets::button("⚙", has_metadata && !show_instance_settings))
        show_instance_settings = true;
    // Its window comes with the instance settings panel.
    if (!has_metadata) show_instance_settings = false;
}

}  // namespace launcher::app::settings
