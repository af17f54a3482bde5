// The Java panel's drawing: the Java line and the download window.
#include "launcher/app/java_state.hpp"
#include "launcher/app/panel.hpp"
#include "launcher/ui/widgets.hpp"

namespace launcher::app::java_state {

namespace {
using M = lang::LangMessage::Kind;
namespace colours = panel::colours;
}  // namespace

// Null metadata is answered before the switch because two of its branches read the Java version
// from it. A download shows while the status is still NotInstalled, so the task, not the status,
// separates "downloading" from "needed". NoConnection leaves the switch for the final return,
// which also covers a value outside the enum.
std::pair<lang::LangMessage, style::Rgb> JavaState::line(
    const CompleteVersionMetadata* metadata) const {
    if (metadata == nullptr) return {M::UnknownJavaVersion, colours::PROGRESS};
    switch (status) {
        case JavaStatus::Checking:
            return {M::CheckingJava, colours::PROGRESS};
        case JavaStatus::NotInstalled:
            if (download_task) return {M::DownloadingJava, colours::PROGRESS};
            return {lang::LangMessage::NeedJava(metadata->get_java_version()), colours::WARNING};
        case JavaStatus::Installed:
            return {lang::LangMessage::JavaInstalled(metadata->get_java_version()),
                    colours::SUCCESS};
        case JavaStatus::DownloadError:
            return {M::UnknownErrorDownloadingJava, colours::ERROR};
        case JavaStatus::NoConnection:
            break;
    }
    return {M::NoConnectionToJavaServer, colours::WARNING};
}

// The status line is drawn in each call, the window only while download_task is set, so the window
// disappears once the task is gone.
void JavaState::render_ui(lang::Lang lang, const CompleteVersionMetadata* metadata) {
    const auto [message, colour] = line(metadata);
    widgets::label(message.to_string(lang), colour);
    if (!download_task) return;
    widgets::centre_next_window_fixed(360 * widgets::zoom());
    const std::string title = lang::LangMessage(M::DownloadingJava).to_string(lang);
    if (widgets::begin_window(title, "java_download", nullptr,
                              ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                  ImGuiWindowFlags_NoResize)) {
        // The bar is a shared pointer that may be empty; the window then shows just the cancel
        // button.
        if (progress_bar) progress_bar->render(lang);
        render_cancel_button(lang);
    }
    // Called whether or not begin_window returned true, as Dear ImGui pairs its window calls.
    widgets::end_window();
}

void JavaState::render_cancel_button(lang::Lang lang) {
    // Drawing only records the click; download_task is left alone here.
    if (widgets::button(lang::LangMessage(M::CancelDownload).to_string(lang)))
        intents.cancel_download = true;
}

}  // namespace launcher::app::java_state
