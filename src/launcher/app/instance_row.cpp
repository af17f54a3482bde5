// The instance row, the delete window and the deletion.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "launcher/app/launcher_app.hpp"
#include "launcher/ui/widgets.hpp"
#include "shared/paths/paths.hpp"

namespace launcher::app {

namespace {
using M = lang::LangMessage::Kind;
std::string row_text(M kind, lang::Lang lang) {
    return lang::LangMessage(kind).to_string(lang);
}
std::string with_status(const std::string& name, M status, lang::Lang lang) {
    return fmt::format("{} ({})", name, row_text(status, lang));
}
constexpr ImGuiWindowFlags WINDOW_FLAGS = ImGuiWindowFlags_AlwaysAutoResize |
                                          ImGuiWindowFlags_NoCollapse |
                                          ImGuiWindowFlags_NoSavedSettings;
}  // namespace

namespace new_instance_state {

void NewInstanceState::render_delete_window(lang::Lang lang,
                                            const std::vector<std::string>& local_names) {
    widgets::label(row_text(M::SelectInstanceToDelete, lang));
    int index = -1;
    auto it = std::find(local_names.begin(), local_names.end(), delete_instance_name);
    if (it != local_names.end()) index = static_cast<int>(it - local_names.begin());
    const std::string closed =
        delete_instance_name.empty() ? row_text(M::NotSelected, lang) : delete_instance_name;
    if (widgets::combo("delete_instances", closed, local_names, index) && index >= 0)
        delete_instance_name = local_names[index];
    widgets::checkbox(row_text(M::ConfirmDelete, lang), delete_confirmed);
    widgets::Row row;
    if (widgets::button(row_text(M::Delete, lang),
                        !delete_instance_name.empty() && delete_confirmed)) {
        delete_requested = std::exchange(delete_instance_name, {});
        delete_confirmed = false;
        show_delete_window = false;
    }
}

}  // namespace new_instance_state

namespace launcher_app {

std::vector<std::string> LauncherApp::taken_instance_names() const {
    // Every manifest's instances, and the entries of the fetched one that a sync
    // would store.
    std::vector<std::string> taken;
    for (const LocalInstance& record : instance_storage.instances)
        taken.push_back(record.get_name());
    if (instance_storage.remote_versions)
        for (const auto& entry : *instance_storage.remote_versions)
            taken.push_back(entry.get_name());
    return taken;
}

void LauncherApp::render_instance_row() {
    const auto names =
        instance_storage.get_all_names_for_manifest_url(config.selected_version_manifest_url);
    const auto& selected = config.selected_instance_name;
    new_instance_state.update_metadata();
    widgets::Row row;

    if (selected && widgets::button("📂")) row_intents_.open_instance_dir = true;
    if (widgets::button("-")) new_instance_state.show_delete_window = true;
    if (widgets::button("+")) new_instance_state.show_new_instance_window = true;

    if (new_instance_state.show_new_instance_window) {
        // A fixed width: the name field and the combos fill it.
        widgets::centre_next_window_fixed(420 * widgets::zoom());
        if (widgets::begin_window(row_text(M::NewInstance, lang()), "new_instance",
                                  &new_instance_state.show_new_instance_window,
                                  ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                      ImGuiWindowFlags_NoSavedSettings))
            new_instance_state.render_new_instance_window(lang(), taken_instance_names());
        widgets::end_window();
    }
    if (new_instance_state.show_delete_window) {
        // Wide enough from its first frame for its wrapped label to settle.
        widgets::centre_next_window(360 * widgets::zoom());
        if (widgets::begin_window(row_text(M::DeleteInstance, lang()), "delete_instance",
                                  &new_instance_state.show_delete_window, WINDOW_FLAGS))
            new_instance_state.render_delete_window(lang(), names.local);
        widgets::end_window();
    }

    settings_state.render_instance_settings(lang(), config,
                                            metadata_state.get_version_metadata(config).get());

    // The combo: local names, then the fetched manifest's other entries in italics.
    std::vector<widgets::ComboItem> items;
    for (const std::string& name : names.local) items.push_back({name, false});
    for (const std::string& name : names.remote) items.push_back({name, true});
    std::string closed = row_text(M::SelectInstance, lang());
    style::Rgb colour = panel::colours::WARNING;
    if (selected) {
        using K = ManifestFetchStatus::Kind;
        switch (manifest_state.status.kind) {
            case K::Fetching:
                closed = with_status(*selected, M::FetchingRemote, lang());
                colour = panel::colours::PROGRESS;
                break;
            case K::Fetched:
                closed = *selected;
                colour = panel::colours::SUCCESS;
                break;
            case K::Offline:
                closed = with_status(*selected, M::Offline, lang());
                colour = panel::colours::WARNING;
                break;
            case K::Error:
                closed = with_status(*selected, M::ErrorFetchingRemote, lang());
                colour = panel::colours::ERROR;
                break;
        }
    }
    int index = -1;
    if (selected) {
        auto it = std::find_if(items.begin(), items.end(),
                               [&](const widgets::ComboItem& i) { return i.text == *selected; });
        if (it != items.end()) index = static_cast<int>(it - items.begin());
    }
    const std::string empty = row_text(M::NoInstances, lang());
    if (widgets::combo("instances", closed, items, index,
                       {.selected_colour = colour, .empty_text = empty, .fill_width = true}) &&
        index >= 0)
        row_intents_.picked = items[index].text;
}

void LauncherApp::apply_instance_row_intents() {
    const RowIntents asked = std::exchange(row_intents_, {});
    if (asked.picked) open_failed_->store(false);
    settings_state.update_instance(context(), metadata_state.get_version_metadata(config).get());
    if (asked.open_instance_dir && config.selected_instance_name) {
        const std::filesystem::path launcher_dir = panel::launcher_dir_or_exit(config);
        // Opening creates the directory: not for a name that is another instance's.
        if (auto free = selected_name_free(); !free)
            open_dir(shared::fail(std::move(free).error()));
        else
            open_dir(
                shared::paths::get_minecraft_dir(launcher_dir, *config.selected_instance_name));
    }
    new_instance_state.apply_intents(context(), taken_instance_names());
    if (auto name = std::exchange(new_instance_state.delete_requested, std::nullopt))
        delete_instance(*name);
    if (asked.picked && asked.picked != config.selected_instance_name) {
        config.selected_instance_name = *asked.picked;
        panel::save_config(config);
        if (instance_sync_state.sync_task) instance_sync_state.sync_task->cancel();
        // The request was for the instance picked before: the new one starts only when
        // the player asks for it. A Java download already running goes on, and is
        // recorded for the instance that asked for it.
        launch_state.withdraw_request();
        set_metadata_task();
    }
}

void LauncherApp::delete_instance(const std::string& name) {
    config.selected_instance_name.reset();
    // The metadata being fetched was the selected instance's; with none selected its
    // result would never be taken and the line would wait for it.
    metadata_state.metadata_task.reset();
    launch_state.withdraw_request();
    config.auth_profiles.erase(name);
    panel::save_config(config);
    // A sync of it stops first, and its directory moves only once the sync has
    // stopped writing there.
    instance_sync_state.cancel_sync_of(name);
    queue_store_change({StoreChange::Kind::Delete, name, {}});
    instance_sync_state.sync_status = SyncStatus::NotSynced;
}

}  // namespace launcher_app
}  // namespace launcher::app
