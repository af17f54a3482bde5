// The launch panel's drawing.
#include "launcher/app/launch_state.hpp"
#include "launcher/ui/widgets.hpp"

namespace launcher::app::launch_state {

namespace {
using M = lang::LangMessage::Kind;
std::string launch_text(M kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}
constexpr float BIG_BUTTON_HEIGHT = 50;
}  // namespace

bool big_button_clicked(std::string_view label, bool enabled) {
    // The heading's font is the 20-point one.
    return widgets::wide_button(label, enabled, BIG_BUTTON_HEIGHT, style::TextStyle::Heading);
}

// launch_requested lasts across frames and turns the button into its own cancel button. Requested
// and Cancelled are therefore returned only in the frame of the change, and Nothing in the frames
// between.
LaunchState::DownloadAnswer LaunchState::render_download_ui(lang::Lang lang, bool disabled) {
    if (launch_requested) {
        if (big_button_clicked(launch_text(M::CancelLaunch, lang))) {
            launch_requested = false;
            return DownloadAnswer::Cancelled;
        }
        return DownloadAnswer::Nothing;
    }
    const bool clicked = big_button_clicked(launch_text(M::DownloadAndLaunch, lang), !disabled);
    // While disabled, auto_launch stays set and waits for the first enabled frame.
    if (clicked || (!disabled && auto_launch)) {
        // Used up here; otherwise cancelling the request would raise it again in the next frame.
        auto_launch = false;
        launch_requested = true;
        return DownloadAnswer::Requested;
    }
    return DownloadAnswer::Nothing;
}

// Only one of the two buttons is drawn, so no launch can be asked for here while a game runs. A
// click sets an intent and leaves the status unchanged, so the switch below still shows the state
// this frame began with.
void LaunchState::render_ui(lang::Lang lang, bool can_launch, bool online) {
    if (status.kind == LaunchStatus::Kind::Running) {
        widgets::label(launch_text(M::Running, lang));
        if (widgets::button(launch_text(M::KillMinecraft, lang))) intents.kill = true;
    } else {
        std::string label = launch_text(M::Launch, lang);
        if (!online) label += " (" + launch_text(M::Offline, lang) + ")";
        const bool clicked = big_button_clicked(label, can_launch);
        // A pending request launches in the first frame the button can be used.
        if (clicked || (can_launch && (launch_requested || auto_launch))) intents.launch = true;
    }
    switch (status.kind) {
        case LaunchStatus::Kind::LaunchFailed:
            widgets::label(launch_text(M::LaunchError, lang));
            break;
        case LaunchStatus::Kind::ExitedWithCode:
            widgets::label(lang::LangMessage::ProcessErrorCode(status.code).to_string(lang));
            if (widgets::button(launch_text(M::OpenLogs, lang))) intents.open_logs = true;
            break;
        // Idle and Running have no outcome to show.
        default:
            break;
    }
}

}  // namespace launcher::app::launch_state
