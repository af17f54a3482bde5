/*
 * Sets up the main screen's panels and carries out the top bar's actions and the changes to the
 * instance store. The constructor hands the services to the panels, starts the first fetches and
 * loads the store. Drawing the top bar only records clicks, which a separate step applies. Store
 * changes go through a queue: each runs on a copy of the store in the background, and
 * take_store_change() brings the records back before the next one starts.
 */
#include "launcher/app/launcher_app.hpp"

#include <utility>

#include "launcher/ui/widgets.hpp"
#include "shared/logs.hpp"
#include "shared/platform/platform.hpp"

namespace launcher::app::launcher_app {

namespace {

std::shared_ptr<spdlog::logger> app_log() {
    return shared::logs::get("launcher::app::launcher_app");
}

// Null when the caller brings an executor; otherwise the pool gets one thread per logical CPU.
std::unique_ptr<boost::asio::thread_pool> own_runtime(const std::optional<panel::Executor>& given) {
    if (given) return nullptr;
    return std::make_unique<boost::asio::thread_pool>(shared::platform::logical_cpus());
}

}  // namespace

// Members are initialised in the order of their declaration, which matters here: runtime_ looks at
// executor_ before it is moved from, executor may take its value from runtime_, and auth_state is
// built from the gui and config members, not from the moved-from parameters.
LauncherApp::LauncherApp(config::Config config_, bool auto_launch, GuiHandle gui_,
                         std::optional<panel::Executor> executor_, Services services_)
    : runtime_(own_runtime(executor_)),
      executor(executor_ ? std::move(*executor_) : panel::Executor(runtime_->get_executor())),
      gui(std::move(gui_)),
      services(std::move(services_)),
      config(std::move(config_)),
      auth_state(gui, config) {
    // The default opener reports a late failure through a callback. That callback holds the flag
    // by shared pointer and the path as its own string, so it needs nothing from this object when
    // it runs.
    if (!services.open_path)
        services.open_path = [failed = open_failed_,
                              repaint = panel::repaint(gui)](const std::filesystem::path& path) {
            return shared::platform::open_path(
                path, [failed, repaint, shown = path.string()](shared::Error e) {
                    app_log()->warn("Failed to open {}: {}", shown, e.display());
                    failed->store(true);
                    repaint();
                });
        };
    metadata_state.download = services.metadata_download;
    instance_sync_state.services = services.sync;
    packwiz_provision_state.hosts = services.packwiz;
    instance_sync_state.progress_bar = std::make_shared<GuiProgressBar>(gui);
    java_state.progress_bar = std::make_shared<GuiProgressBar>(gui);
    java_state.progress_bar->set_unit({"MB", 1048576});
    java_state.download_options = services.java_download;
    launch_state.auto_launch = auto_launch;
    auth_state.service_hosts = services.sign_in;
    launch_state.service_hosts = services.sign_in;

    // The manifest fetch and the new-instance window's lists load while the store does.
    manifest_state.set_fetch_task(executor, config.selected_version_manifest_url, gui);
    // Set before the fetch below, which is given these hosts.
    new_instance_state.hosts = services.new_instance;
    new_instance_state.all_versions_task =
        new_instance_state::fetch_all_metadata(executor, gui, new_instance_state.hosts);
    auto loaded = InstanceStorage::load(config);
    // The next statement dereferences the result, so this call must not return.
    if (!loaded) shared::exit_with_error(loaded.error());
    instance_storage = std::move(*loaded);
}

LauncherApp::~LauncherApp() {
    // The panels' tasks are cancelled when the panels go, before the runtime joins.
    store_task.reset();
}

std::optional<LocalInstance> LauncherApp::selected_instance() const {
    if (!config.selected_instance_name) return std::nullopt;
    return instance_storage.get_instance(*config.selected_instance_name);
}

void LauncherApp::set_metadata_task() {
    auto instance = selected_instance();
    // Leaves a running metadata task as it is, unlike the name clash below, which drops it.
    if (!instance || instance->version_info.packwiz_url) return;
    // Even the metadata writes a file named after the instance.
    if (auto free = selected_name_free(); !free) {
        app_log()->error("Not fetching the metadata of {}: {}", instance->get_name(),
                         free.error().display());
        metadata_state.metadata_task.reset();
        return;
    }
    metadata_state.set_metadata_task(context(), instance->version_info);
}

// Having nothing selected counts as free. An exact match is accepted before check_new_name(),
// which is asked only about names that have no record yet.
shared::Status LauncherApp::selected_name_free() const {
    if (!config.selected_instance_name) return {};
    const std::string& name = *config.selected_instance_name;
    // A record of exactly this name is the store's own; a manifest entry without one
    // would bring its name in with its first file.
    for (const LocalInstance& record : instance_storage.instances)
        if (record.get_name() == name) return {};
    return instance_storage.check_new_name(name);
}

void LauncherApp::open_dir(const shared::Result<std::filesystem::path>& dir) {
    // Cleared before the opener starts, because its callback may set the flag at any time
    // afterwards and a later clear would wipe out that failure.
    open_failed_->store(false);
    if (!dir) {
        app_log()->warn("Failed to open directory: {}", dir.error().display());
        return;
    }
    // An error here means the opener could not be started; a failure after the start arrives
    // through the callback.
    if (auto opened = services.open_path(*dir); !opened) {
        app_log()->warn("Failed to open {}: {}", dir->string(), opened.error().display());
        open_failed_->store(true);
    }
}

void LauncherApp::top_bar() {
    widgets::space(5);
    {
        widgets::Row row;
        settings_state.render_settings(lang(), config, instance_storage);
        const bool has_metadata = metadata_state.get_version_metadata(config) != nullptr;
        instance_sync_state.render_sync_button(lang(), has_metadata);
        // Only noted while drawing; apply_top_bar_intents() does the work.
        if (widgets::button("🔄")) top_bar_intents_.refresh = true;
    }
    widgets::space(5);
}

void LauncherApp::apply_top_bar_intents() {
    const auto settings = settings_state.apply_intents(context(), manifest_state);
    // The old failure is cleared before open_dir() below, so a failure of this frame's own attempt
    // stays visible.
    if (settings.changed || top_bar_intents_.refresh) open_failed_->store(false);
    if (settings.open_launcher_dir) open_dir(config.get_launcher_dir());
    // Reading and clearing in one step makes a click refresh once. The metadata cache is emptied
    // as well, so entries from before the refresh are not reused beside the newly fetched
    // manifest.
    if (std::exchange(top_bar_intents_.refresh, false)) {
        auth_state.on_instance_changed(context());
        manifest_state.status = ManifestFetchStatus::fetching();
        manifest_state.set_fetch_task(executor, config.selected_version_manifest_url, gui);
        metadata_state.metadata_cache.clear();
        // The player looks again: an old pack failure is no longer news.
        packwiz_provision_state.error.reset();
    }
}

// ---- Store changes -------------------------------------------------------------

void LauncherApp::queue_store_change(StoreChange change) {
    // Goes through the queue even when nothing runs, which keeps changes in the order they were
    // asked for.
    store_changes.push_back(std::move(change));
    start_store_change();
}

// Only one change may run at a time: each works on its own copy of the store, and of two running
// together the later result would overwrite the records of the earlier one.
void LauncherApp::start_store_change() {
    if (store_task || store_changes.empty()) return;
    // A delete that has to wait stays at the front and holds back the changes behind it too; each
    // later call tries it again.
    StoreChange& next = store_changes.front();
    // A sync that was cancelled may still be writing into the instance's directory;
    // the directory moves once it has stopped (its end asks for a frame).
    if (next.kind == StoreChange::Kind::Delete && instance_sync_state.writing_into(next.name))
        return;
    // Moved out before the pop, since next refers to the front element and dangles once that is
    // removed.
    StoreChange change = std::move(next);
    store_changes.pop_front();
    // Kept apart because the change itself moves into the task, and take_store_change() needs its
    // kind afterwards.
    store_task_kind = change.kind;
    store_task = panel::start_task<StoreResult>(
        executor, gui,
        [store = instance_storage, config = config,
         change = std::move(change)](std::stop_token) mutable -> StoreResult {
            // The task works on its own copies of store and config, so the frame can go on reading
            // the members without a lock. The stop token is ignored: a change that has begun is
            // not broken off halfway by a stop request.
            shared::Status status;
            switch (change.kind) {
                case StoreChange::Kind::AddLocal:
                    status = store.add_local_instance(std::move(change.info), config);
                    break;
                case StoreChange::Kind::MarkDownloaded:
                    status = store.mark_downloaded(change.name, config);
                    break;
                case StoreChange::Kind::Delete:
                    status = store.delete_instance(change.name, config);
                    break;
                case StoreChange::Kind::AddPackwiz: {
                    LocalInstance& r = change.packwiz;
                    status = store.add_packwiz_instance(
                        std::move(r.version_info), r.manifest_url.value_or(""),
                        r.packwiz_index_hash.value_or(""), std::move(r.packwiz_auth_backend),
                        std::move(r.packwiz_recommended_xmx), config);
                    break;
                }
            }
            // The records go back together with the status, so a failed change also returns the
            // store as that change left it.
            return {std::move(store.instances), std::move(status)};
        });
}

void LauncherApp::take_store_change() {
    if (auto outcome = panel::poll(store_task)) {
        if (StoreResult* r = outcome->finished()) {
            // The records are replaced before packwiz_stored() runs, so it sees the store with the
            // new instance in it.
            instance_storage.instances = std::move(r->instances);
            if (!r->status)
                app_log()->error("Error changing the instance store:\n{}",
                                 r->status.error().debug());
            if (store_task_kind == StoreChange::Kind::AddPackwiz) packwiz_stored();
        }
    }
    // Runs after the records are taken, so the next change copies the updated store. It also runs
    // when no task has ended, which is how a waiting delete gets its next try.
    start_store_change();
}

}  // namespace launcher::app::launcher_app
