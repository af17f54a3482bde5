// The sync panel's drawing: the top bar's button and the panel's two windows.
#include "launcher/app/instance_sync_state.hpp"
#include "launcher/app/ui/widgets.hpp"

namespace launcher::app::instance_sync_state {

namespace {
using M = lang::LangMessage::Kind;
std::string text(M kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}
constexpr ImGuiWindowFlags WINDOW_FLAGS = ImGuiWindowFlags_AlwaysAutoResize |
                                          ImGuiWindowFlags_NoCollapse |
                                          ImGuiWindowFlags_NoSavedSettings;

void centre_next_window() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
}
}  // namespace

void InstanceSyncState::render_sync_button(lang::Lang lang, bool has_metadata) {
    const bool enabled = !sync_task && has_metadata && !show_sync_window;
    if (!widgets::button(text(M::SyncInstance, lang), enabled)) return;
    // An instance that is already synced asks first whether to overwrite.
    if (sync_status == SyncStatus::Synced)
        show_sync_window = true;
    else
        intents = {.sync = true, .force = false, .cancel = false};
}

void InstanceSyncState::render_sync_window(lang::Lang lang, bool has_metadata) {
    if (!show_sync_window) return;
    centre_next_window();
    bool open = true;
    const std::string title = text(M::SyncInstance, lang);
    if (widgets::begin_window(title, "sync_window", &open, WINDOW_FLAGS)) {
        widgets::checkbox(text(M::ForceOverwrite, lang), force_overwrite);
        widgets::label(text(M::ForceOverwriteWarning, lang));
        if (widgets::button(text(M::SyncInstance, lang), has_metadata && !sync_task)) {
            intents = {.sync = true, .force = force_overwrite, .cancel = false};
            open = false;
        }
    }
    widgets::end_window();
    show_sync_window = open;
}

void InstanceSyncState::render_progress_window(lang::Lang lang) {
    if (!sync_task) return;
    centre_next_window();
    ImGui::SetNextWindowSize(ImVec2(360 * widgets::zoom(), 0), ImGuiCond_Always);
    const std::string title = text(M::InstanceSyncProgress, lang);
    if (widgets::begin_window(title, "sync_progress", nullptr,
                              ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                  ImGuiWindowFlags_NoResize)) {
        if (progress_bar) progress_bar->render(lang);
        if (widgets::button(text(M::CancelDownload, lang))) intents.cancel = true;
    }
    widgets::end_window();
}

}  // namespace launcher::app::instance_sync_state
