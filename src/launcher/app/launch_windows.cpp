// The launch area's drawing.
#include "launcher/app/launch_state.hpp"
#include "launcher/app/ui/widgets.hpp"

namespace launcher::app::launch_state {

namespace {
using M = lang::LangMessage::Kind;
std::string text(M kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}
}  // namespace

int LaunchState::render_download_ui(lang::Lang lang, bool disabled) {
    if (launch_requested) {
        if (widgets::button(text(M::CancelLaunch, lang))) {
            launch_requested = false;
            return 2;
        }
        return 0;
    }
    const bool clicked = widgets::button(text(M::DownloadAndLaunch, lang), !disabled);
    if (clicked || (!disabled && auto_launch)) {
        auto_launch = false;
        launch_requested = true;
        return 1;
    }
    return 0;
}

void LaunchState::render_ui(lang::Lang lang) {
    // Starting the game comes with the launch panel.
    widgets::button(text(M::Launch, lang), false);
}

}  // namespace launcher::app::launch_state
