/*
 * Runs instance syncs on a background task and turns their outcome into a status. Clicks collected
 * in intents reach schedule_sync through apply_intents, and update, called each frame, takes the
 * finished task. At most one task is held in sync_task, but a cancelled body may still be running,
 * so running_ tracks the bodies separately.
 */
#include "launcher/app/instance_sync_state.hpp"

#include <algorithm>
#include <utility>

#include "shared/logs.hpp"
#include "shared/utils/connect_error.hpp"

namespace launcher::app::instance_sync_state {

shared::Status sync_instance(std::filesystem::path launcher_dir, std::filesystem::path assets_dir,
                             std::shared_ptr<const CompleteVersionMetadata> metadata, bool force,
                             version::sync::SyncProgress progress,
                             const version::sync::SyncServices& services, std::stop_token stop) {
    progress->set_message(lang::LangMessage::Kind::CheckingFiles);
    return version::sync::sync_instance(launcher_dir, assets_dir, *metadata, force, progress,
                                        services, std::move(stop));
}

void InstanceSyncState::schedule_sync(const panel::Context& ctx,
                                      std::shared_ptr<const CompleteVersionMetadata> metadata,
                                      bool force) {
    // A fresh bar for each sync: a cancelled body still holds the old one and cannot move the new
    // one.
    progress_bar = std::make_shared<GuiProgressBar>(ctx.gui);
    // Cancelling only asks the old body to stop; its entry in running_ stays until it has
    // returned.
    if (sync_task) {
        sync_task->cancel();
        sync_task.reset();
    }
    std::filesystem::path launcher_dir = panel::launcher_dir_or_exit(ctx.config);
    auto assets_dir = ctx.config.get_assets_dir();
    if (!assets_dir) shared::exit_with_error(assets_dir.error());
    // Read before the lambda below moves metadata away.
    sync_instance_name = metadata->name;

    // Released when the body has returned and the task is gone, which asks for a
    // frame: whoever waits for the sync to stop writing looks again then.
    std::shared_ptr<int> alive(new int(0), [gui = ctx.gui](int* p) {
        delete p;
        if (gui) gui->request_repaint();
    });
    // Two entries may share a name while a replaced sync winds down.
    std::erase_if(running_, [](const Running& r) { return r.alive.expired(); });
    running_.push_back({sync_instance_name, alive});

    sync_task = panel::start_progress_task<shared::Status>(
        ctx.executor, progress_bar,
        [launcher_dir = std::move(launcher_dir), assets_dir = std::move(*assets_dir),
         metadata = std::move(metadata), force, bar = progress_bar, services = services,
         alive = std::move(alive)](std::stop_token stop) {
            return sync_instance(launcher_dir, assets_dir, metadata, force, bar, services,
                                 std::move(stop));
        });
}

int InstanceSyncState::update() {
    auto outcome = panel::poll(sync_task);
    if (!outcome) return 0;
    show_sync_window = false;
    const shared::Status* result = outcome->finished();
    // The task ended without a result, as after a cancel, so nothing is known to be complete.
    if (result == nullptr) {
        sync_status = SyncStatus::NotSynced;
        return 2;
    }
    if (*result) {
        sync_status = SyncStatus::Synced;
        return 1;
    }
    // A lost connection shows as its own status and is not logged.
    if (shared::utils::is_connect_error(result->error())) {
        sync_status = SyncStatus::NoConnection;
    } else {
        shared::logs::get("launcher::app::instance_sync_state")
            ->error("Error syncing instance:\n{}", result->error().debug());
        sync_status = SyncStatus::Error;
    }
    return 2;
}

void InstanceSyncState::apply_intents(
    const panel::Context& ctx, const std::shared_ptr<const CompleteVersionMetadata>& metadata) {
    const Intents asked = std::exchange(intents, {});
    if (asked.cancel && sync_task) sync_task->cancel();
    // A cancelled task stays in sync_task until update takes it, so a cancel and a sync asked
    // together only cancel.
    if (asked.sync && metadata && !sync_task) schedule_sync(ctx, metadata, asked.force);
}

void InstanceSyncState::cancel_sync_of(std::string_view instance) {
    if (sync_task && sync_instance_name == instance) sync_task->cancel();
}

bool InstanceSyncState::writing_into(std::string_view instance) const {
    return std::any_of(running_.begin(), running_.end(), [&](const Running& r) {
        // Expired entries are pruned only by schedule_sync, so they are skipped here.
        return r.instance == instance && !r.alive.expired();
    });
}

}  // namespace launcher::app::instance_sync_state
