// The main screen's status line with the sync windows, and the launch area.
#include "launcher/app/launcher_app.hpp"
#include "launcher/app/ui/widgets.hpp"

namespace launcher::app::launcher_app {

namespace {
using M = lang::LangMessage::Kind;
namespace colours = panel::colours;
}  // namespace

std::optional<StatusLine> LauncherApp::status_line() const {
    if (provisioning()) return StatusLine{M::PackwizProvisioning, {}};
    if (packwiz_provision_state.error)
        return StatusLine{lang::LangMessage::PackwizInstanceError(*packwiz_provision_state.error),
                          {}};
    const auto instance = selected_instance();
    if (instance && instance->version_info.packwiz_url) return std::nullopt;
    const metadata_state::CachedMetadata* cached =
        instance ? metadata_state.get_cached(config) : nullptr;
    if (cached == nullptr) {
        if (metadata_state.metadata_task) return StatusLine{M::GettingMetadata, colours::PROGRESS};
        return StatusLine{M::NoMetadata, colours::PROGRESS};
    }
    switch (cached->status) {
        case MetadataStatus::Online:
            switch (instance_sync_state.sync_status) {
                case SyncStatus::NotSynced:
                    return StatusLine{M::InstanceNotSynced, colours::WARNING};
                case SyncStatus::Synced:
                    return StatusLine{M::InstanceSynced, colours::SUCCESS};
                case SyncStatus::Error:
                    return StatusLine{M::InstanceSyncError, colours::ERROR};
                case SyncStatus::NoConnection:
                    return StatusLine{M::NoConnectionToSyncServer, colours::WARNING};
            }
            break;
        case MetadataStatus::LocalFetchError:
            return StatusLine{M::ReadLocalRemoteError, colours::LOCAL};
        case MetadataStatus::LocalOffline:
            return StatusLine{M::ReadLocalOffline, colours::WARNING};
        case MetadataStatus::Error:
            break;
    }
    return StatusLine{M::ErrorGettingMetadata, colours::ERROR};
}

void LauncherApp::render_status_lines() {
    const auto metadata = metadata_state.get_version_metadata(config);
    // The top bar's sync button of this frame.
    instance_sync_state.apply_intents(context(), metadata);
    if (auto line = status_line()) widgets::label(line->message.to_string(lang()), line->colour);
    instance_sync_state.render_sync_window(lang(), metadata != nullptr);
    instance_sync_state.render_progress_window(lang());
    // The windows' buttons act at once.
    instance_sync_state.apply_intents(context(), metadata_state.get_version_metadata(config));
}

void LauncherApp::render_launch_area() {
    java_state.render_ui(lang());
    // The launch panel's update comes with it.
    const auto instance = selected_instance();
    const bool ready = java_state.status == JavaStatus::Installed && instance &&
                       instance->status == version::instance_storage::InstanceStatus::UpToDate;
    if (ready) {
        launch_state.render_ui(lang());
        return;
    }
    // Until the account panel comes, no account is chosen, which holds the request.
    const bool account_missing = true;
    const bool remote_packwiz = instance && instance->version_info.packwiz_url;
    const bool disabled =
        instance_sync_state.sync_task || manifest_state.fetch_task || account_missing ||
        (!remote_packwiz &&
         (metadata_state.metadata_task || !instance || java_state.status == JavaStatus::Checking));
    switch (launch_state.render_download_ui(lang(), disabled)) {
        case 2:
            // The Java download comes with the Java panel.
            if (instance_sync_state.sync_task) instance_sync_state.sync_task->cancel();
            break;
        case 1:
            provision_for_launch_request();
            break;
        default:
            break;
    }
}

}  // namespace launcher::app::launcher_app
