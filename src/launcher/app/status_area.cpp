// The main screen's status line with the sync windows, and the launch area.
#include "launcher/app/launcher_app.hpp"
#include "launcher/ui/widgets.hpp"
#include "shared/paths/paths.hpp"

namespace launcher::app::launcher_app {

namespace {
using M = lang::LangMessage::Kind;
namespace colours = panel::colours;
}  // namespace

// The first condition that holds decides the line, so the order is the priority: provisioning and
// its error come before the name check, and that before metadata and sync.
std::optional<StatusLine> LauncherApp::status_line() const {
    if (provisioning()) return StatusLine{M::PackwizProvisioning, {}};
    // The error belongs to one instance and is shown only while that one is selected.
    if (const auto& error = packwiz_provision_state.error;
        error && error->name == config.selected_instance_name)
        return StatusLine{lang::LangMessage::PackwizInstanceError(error->text), {}};
    const auto instance = selected_instance();
    // Such an instance gets no line at all, so the checks below never see it.
    if (instance && instance->version_info.packwiz_url) return std::nullopt;
    if (instance && !selected_name_free()) return StatusLine{M::InstanceNameExists, colours::ERROR};
    const metadata_state::CachedMetadata* cached =
        instance ? metadata_state.get_cached(config) : nullptr;
    // Also the case without an instance, where the cache is not asked. A running task separates
    // "getting" from "none".
    if (cached == nullptr) {
        if (metadata_state.metadata_task) return StatusLine{M::GettingMetadata, colours::PROGRESS};
        return StatusLine{M::NoMetadata, colours::PROGRESS};
    }
    // Only online metadata goes on to the sync status; the local cases report how the metadata was
    // read. Cases that break out end at the error line below.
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
    // A refused name is never synced, whatever metadata is cached for it.
    const auto syncable = [this]() -> decltype(metadata_state.get_version_metadata(config)) {
        if (!selected_name_free()) return nullptr;
        return metadata_state.get_version_metadata(config);
    };
    // Fetched before the intents are applied, and these before the status line is built, so that a
    // press in the top bar already shows in this frame's line.
    const auto metadata = syncable();
    // The top bar's sync button of this frame.
    instance_sync_state.apply_intents(context(), metadata);
    if (auto line = status_line()) widgets::label(line->message.to_string(lang()), line->colour);
    if (open_failed_->load())
        widgets::label(lang::LangMessage(M::OpenFailed).to_string(lang()), colours::ERROR);
    // Told for the whole run in which the file was set aside; the next start finds a
    // usable one.
    if (auth_state.auth_storage.credential_file_set_aside())
        widgets::label(lang::LangMessage(M::CredentialFileSetAside).to_string(lang()),
                       colours::WARNING);
    // Without usable metadata, which includes a refused name, the window is told that syncing is
    // not possible.
    instance_sync_state.render_sync_window(lang(), metadata != nullptr);
    instance_sync_state.render_progress_window(lang());
    // The windows' buttons act at once.
    instance_sync_state.apply_intents(context(), syncable());
}

// Gives the account a launch may use: a selected profile, stored data for it, and either a
// validation in this run or the offline state. An unvalidated account is therefore usable when
// offline but not when online.
std::optional<auth::AuthData> LauncherApp::usable_account() const {
    const config::AuthProfile* profile = config.get_selected_auth_profile();
    if (profile == nullptr) return std::nullopt;
    auto found = auth_state.auth_storage.get_by_id(profile->auth_backend_id, profile->username);
    if (!found) return std::nullopt;
    // Validated in this run, or no connection at all, which plays offline.
    if (!found->second && auth_state.auth_status != AuthStatus::Offline) return std::nullopt;
    return std::move(found->first);
}

void LauncherApp::render_launch_area() {
    // Java's drawing, its intents and the launch update come before the readiness test, so that
    // the test sees their result in this frame.
    const auto metadata = metadata_state.get_version_metadata(config);
    java_state.render_ui(lang(), metadata.get());
    java_state.apply_intents();
    launch_state.update(context());
    const auto instance = selected_instance();
    const auto account = usable_account();
    // Both the Java runtime and the instance files must be in place for the launch button;
    // otherwise the download button below takes its place.
    const bool ready = java_state.status == JavaStatus::Installed && instance &&
                       instance->status == version::instance_storage::InstanceStatus::UpToDate;
    if (ready) {
        // An authorization still in progress counts as online; usable_account decides separately
        // whether the account may be used yet.
        const bool online = auth_state.auth_status == AuthStatus::Authorizing ||
                            auth_state.auth_status == AuthStatus::Online;
        const bool busy = instance_sync_state.sync_task || manifest_state.fetch_task ||
                          metadata_state.metadata_task || provisioning();
        launch_state.render_ui(lang(), metadata && account && !busy, online);
        const auto asked = launch_state.apply_intents(context());
        // A new launch makes an earlier failure to open a folder old news, even if the launch
        // cannot start in this frame.
        if (asked.launch) open_failed_->store(false);
        // Tested again because the launch dereferences metadata and account, and a request is not
        // itself proof that they exist. The request is withdrawn only when the launch goes ahead;
        // one that meets a busy frame is not withdrawn here.
        if (asked.launch && metadata && account && !busy) {
            launch_state.withdraw_request();
            launch_state.launch(context(), *metadata, *account, online);
        }
        // When the launcher directory is not available, the failed result itself goes to open_dir,
        // so both outcomes are handled there.
        if (asked.open_logs) {
            if (auto dir = config.get_launcher_dir())
                open_dir(shared::paths::get_logs_dir(*dir));
            else
                open_dir(dir);
        }
        return;
    }
    const bool remote_packwiz = instance && instance->version_info.packwiz_url;
    // A sync, a manifest fetch or a missing account blocks every download. The metadata, Java and
    // name conditions do not apply to an instance with a packwiz URL: a running metadata task
    // disables the button for an ordinary instance but not for that one.
    const bool disabled =
        instance_sync_state.sync_task || manifest_state.fetch_task || !account ||
        (!remote_packwiz && (metadata_state.metadata_task || !instance ||
                             java_state.status == JavaStatus::Checking || !selected_name_free()));
    using Answer = LaunchState::DownloadAnswer;
    switch (launch_state.render_download_ui(lang(), disabled)) {
        case Answer::Cancelled:
            // Either task may be the one running, or both, so each is checked and cancelled on its
            // own.
            if (java_state.download_task) java_state.download_task->cancel();
            if (instance_sync_state.sync_task) instance_sync_state.sync_task->cancel();
            break;
        case Answer::Requested:
            provision_for_launch_request();
            break;
        case Answer::Nothing:
            break;
    }
}

}  // namespace launcher::app::launcher_app
