// The instance sync panel: brings every file of the selected instance up to date in
// the background, with a progress bar, and keeps the outcome for the status line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/app/panel.hpp"
#include "launcher/lang.hpp"
#include "launcher/ui/background_task.hpp"
#include "launcher/ui/progress_bar.hpp"
#include "launcher/version/complete_version_metadata.hpp"
#include "launcher/version/sync.hpp"
#include "shared/base/error.hpp"

namespace launcher::app::instance_sync_state {

using version::complete_version_metadata::CompleteVersionMetadata;

enum class SyncStatus : std::uint8_t {
    NotSynced = 0,  // no successful sync yet, or the last one was cancelled
    Synced = 1,
    Error = 2,
    NoConnection = 3,
};

// The task body: "Checking files..." on the bar, then the instance's sync.
shared::Status sync_instance(std::filesystem::path launcher_dir, std::filesystem::path assets_dir,
                             std::shared_ptr<const CompleteVersionMetadata> metadata, bool force,
                             version::sync::SyncProgress progress,
                             const version::sync::SyncServices& services = {},
                             std::stop_token stop = {});

struct InstanceSyncState {
    std::optional<BackgroundTask<shared::Status>> sync_task;
    std::shared_ptr<GuiProgressBar> progress_bar;
    SyncStatus sync_status = SyncStatus::NotSynced;
    bool show_sync_window = false;
    bool force_overwrite = false;
    // The instance the running (or last) sync is for: its result belongs to it,
    // whatever is selected when it ends.
    std::string sync_instance_name;
    // Where the sync fetches from; tests point it at fakes.
    version::sync::SyncServices services{};

    // What the user asked for while the panel was drawn; acted on by apply_intents.
    struct Intents {
        bool sync = false;
        bool force = false;
        bool cancel = false;
    } intents;

    // Starts a sync of the metadata's instance, replacing (cancelling) a running one.
    void schedule_sync(const panel::Context& ctx,
                       std::shared_ptr<const CompleteVersionMetadata> metadata, bool force);
    // Once per frame: 0 when no sync ended, 1 when one succeeded, 2 when one ended
    // otherwise. The instance it was for stays in sync_instance_name.
    int update();
    // Acts on the intents drawn since the last call; `metadata` is the selected
    // instance's cached metadata.
    void apply_intents(const panel::Context& ctx,
                       const std::shared_ptr<const CompleteVersionMetadata>& metadata);
    // Cancels the running sync when it is one of `instance`.
    void cancel_sync_of(std::string_view instance);
    // A sync of `instance` may still be writing: its body has not returned yet,
    // even when its task was already cancelled.
    bool writing_into(std::string_view instance) const;

    // The top bar's sync button.
    void render_sync_button(lang::Lang lang, bool has_metadata);
    // The "Sync instance" window, while show_sync_window is set.
    void render_sync_window(lang::Lang lang, bool has_metadata);
    // The progress window, while a sync runs.
    void render_progress_window(lang::Lang lang);

  private:
    struct Running {
        std::string instance;
        std::weak_ptr<void> alive;
    };
    std::vector<Running> running_;
};

}  // namespace launcher::app::instance_sync_state

namespace launcher::app {
using instance_sync_state::InstanceSyncState;
using instance_sync_state::SyncStatus;
}  // namespace launcher::app
