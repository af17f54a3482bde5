// The sync panel's drawing: the top bar's button and the panel's two windows.
#include <algorithm>
#include <cmath>

#include "launcher/app/instance_sync_state.hpp"
#include "launcher/ui/widgets.hpp"

namespace launcher::app::instance_sync_state {

namespace {
using M = lang::LangMessage::Kind;
std::string sync_text(M kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}
constexpr ImGuiWindowFlags WINDOW_FLAGS =
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoResize;
}  // namespace

void InstanceSyncState::render_sync_button(lang::Lang lang, bool has_metadata) {
    const bool enabled = !sync_task && has_metadata && !show_sync_window;
    if (!widgets::button(sync_text(M::SyncInstance, lang), enabled)) return;
    // An instance that is already synced asks first whether to overwrite.
    if (sync_status == SyncStatus::Synced)
        show_sync_window = true;
    else
        intents = {.sync = true, .force = false, .cancel = false};
}

void InstanceSyncState::render_sync_window(lang::Lang lang, bool has_metadata) {
    if (!show_sync_window) return;
    const std::string force = sync_text(M::ForceOverwrite, lang);
    const std::string warning = sync_text(M::ForceOverwriteWarning, lang);
    const std::string title = sync_text(M::SyncInstance, lang);
    // As wide as its widest line (the warning wraps only in a narrower launcher) and as
    // high as its three lines, each in the middle.
    // A pixel to spare keeps the warning on one line where it fits.
    const float column =
        std::min(widgets::content_room(),
                 std::ceil(std::max({widgets::checkbox_width(force), widgets::text_size(warning).x,
                                     widgets::button_width(title)})) +
                     1);
    widgets::centre_next_window_fixed(column + 2 * ImGui::GetStyle().WindowPadding.x);
    bool open = true;
    if (widgets::begin_window(title, "sync_window", &open, WINDOW_FLAGS)) {
        widgets::centre_next(widgets::checkbox_width(force));
        widgets::checkbox(force, force_overwrite);
        widgets::centred_label(warning);
        widgets::centre_next(widgets::button_width(title));
        if (widgets::button(title, has_metadata && !sync_task)) {
            intents = {.sync = true, .force = force_overwrite, .cancel = false};
            open = false;
        }
    }
    widgets::end_window();
    show_sync_window = open;
}

void InstanceSyncState::render_progress_window(lang::Lang lang) {
    if (!sync_task) return;
    widgets::centre_next_window_fixed(360 * widgets::zoom());
    const std::string title = sync_text(M::InstanceSyncProgress, lang);
    if (widgets::begin_window(title, "sync_progress", nullptr, WINDOW_FLAGS)) {
        if (progress_bar) progress_bar->render(lang);
        if (widgets::button(sync_text(M::CancelDownload, lang))) intents.cancel = true;
    }
    widgets::end_window();
}

}  // namespace launcher::app::instance_sync_state
