// The main screen's steps that join the panels' results.
#include <algorithm>

#include "launcher/app/launcher_app.hpp"
#include "launcher/heap_size.hpp"

namespace launcher::app::launcher_app {

void LauncherApp::take_manifest() {
    auto taken = manifest_state.take_manifest(config);
    if (taken.manifest) {
        // A sync of the old entries must not run on: their files may change.
        if (instance_sync_state.sync_task) instance_sync_state.sync_task->cancel();
        instance_storage.set_remote_manifest(std::move(taken.manifest->versions),
                                             config.selected_version_manifest_url);
        packwiz_provision_state.attempted.clear();
    }
    if (!taken.finished || !config.selected_instance_name) return;
    const auto names =
        instance_storage.get_all_names_for_manifest_url(config.selected_version_manifest_url);
    const std::string& selected = *config.selected_instance_name;
    const auto listed = [&](const std::vector<std::string>& list) {
        return std::find(list.begin(), list.end(), selected) != list.end();
    };
    if (!listed(names.local) && !listed(names.remote)) {
        config.selected_instance_name.reset();
        metadata_state.metadata_task.reset();
        launch_state.withdraw_request();
        panel::save_config(config);
        return;
    }
    set_metadata_task();
}

void LauncherApp::take_new_instance() {
    if (auto created = new_instance_state.take_new_instance())
        queue_store_change({StoreChange::Kind::AddLocal, {}, std::move(*created)});
}

void LauncherApp::take_sync_result() {
    // Taken before the metadata step: a sync cancelled by a switch to an instance
    // whose metadata cannot be read still ends, and its window goes.
    switch (instance_sync_state.update()) {
        case 1:
            queue_store_change(
                {StoreChange::Kind::MarkDownloaded, instance_sync_state.sync_instance_name, {}});
            break;
        case 2:
            launch_state.withdraw_request();
            break;
        default:
            break;
    }
}

void LauncherApp::update_selected_instance() {
    const auto instance = selected_instance();
    if (!instance || !selected_name_free()) return;
    if (metadata_state.update()) {
        const bool synced = manifest_state.status.kind == ManifestFetchStatus::Kind::Fetched &&
                            metadata_state.online(config) &&
                            instance->status == version::instance_storage::InstanceStatus::UpToDate;
        instance_sync_state.sync_status = synced ? SyncStatus::Synced : SyncStatus::NotSynced;
        if (auto metadata = metadata_state.get_version_metadata(config)) {
            java_state.set_check_java_task(context(), *metadata);
            if (!config.xmx.contains(metadata->name)) {
                std::optional<std::string_view> recommended;
                if (metadata->extra && metadata->extra->recommended_xmx)
                    recommended = *metadata->extra->recommended_xmx;
                // Not saved: the recommendation is not the user's choice.
                config.xmx[metadata->name] = utils::format_xmx(recommended);
            }
        }
    }
    const auto metadata = metadata_state.get_version_metadata(config);
    if (!metadata) return;
    if (!java_state.check_task && java_state.status == JavaStatus::Checking)
        java_state.set_check_java_task(context(), *metadata);
    if ((launch_state.launch_requested || launch_state.auto_launch) && !provisioning()) {
        if (!instance_sync_state.sync_task && instance_sync_state.sync_status != SyncStatus::Synced)
            instance_sync_state.schedule_sync(context(), metadata, false);
        const auto s = java_state.status;
        if (!java_state.download_task &&
            (s == JavaStatus::NotInstalled || s == JavaStatus::DownloadError ||
             s == JavaStatus::NoConnection) &&
            !java_state.start_download(context(), *metadata)) {
            launch_state.withdraw_request();
        }
    }
}

void LauncherApp::take_java_results() {
    // Taken whatever is selected now: each result is recorded for the instance that
    // asked for it, and only that instance's line and request follow it.
    const auto metadata =
        selected_instance() ? metadata_state.get_version_metadata(config) : nullptr;
    std::optional<std::string> selected;
    if (metadata) selected = metadata->name;
    java_state.take_check(config, selected);
    switch (java_state.take_download(config, selected)) {
        case JavaState::DownloadEnd::Failed:
            launch_state.withdraw_request();
            break;
        case JavaState::DownloadEnd::Installed:
            // The selected instance's own check may have found nothing while the
            // runtime was still on its way; it looks again rather than fetching it twice.
            if (metadata && selected != java_state.download_instance &&
                java_state.status != JavaStatus::Installed && selected_name_free())
                java_state.set_check_java_task(context(), *metadata);
            break;
        default:
            break;
    }
}

}  // namespace launcher::app::launcher_app
