// The launcher phase's state: the main screen's runtime, configuration, instance
// store and one state per panel, and the frame that joins them.
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "launcher/app/auth_state.hpp"
#include "launcher/app/instance_sync_state.hpp"
#include "launcher/app/java_state.hpp"
#include "launcher/app/launch_state.hpp"
#include "launcher/app/manifest_state.hpp"
#include "launcher/app/metadata_state.hpp"
#include "launcher/app/new_instance_state.hpp"
#include "launcher/app/packwiz_provision_state.hpp"
#include "launcher/app/panel.hpp"
#include "launcher/app/settings.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/ui/background_task.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/style.hpp"
#include "launcher/version/instance_storage.hpp"

namespace launcher::app::launcher_app {

using version::instance_storage::InstanceStorage;
using version::instance_storage::LocalInstance;

// What the main screen talks to besides the panels; tests point these at fakes.
struct Services {
    shared::adaptive_download::Settings metadata_download{};
    version::sync::SyncServices sync{};
    shared::java::DownloadOptions java_download{};
    shared::packwiz::build::Hosts packwiz{};
    // Opens a directory with the system's default application; an error when no
    // program could be started for it.
    std::function<shared::Status(const std::filesystem::path&)> open_path;
    new_instance_state::LoaderHosts new_instance{};
    auth::base::ServiceHosts sign_in{};
};

// A change of the instance store. Its meta.json writes wait for the disk, so it runs
// as a background task on a copy of the store, one change at a time, and the frame
// takes the changed records back.
struct StoreChange {
    enum class Kind { AddLocal, MarkDownloaded, Delete, AddPackwiz };
    Kind kind = Kind::MarkDownloaded;
    std::string name;                                       // MarkDownloaded, Delete
    shared::version::version_manifest::VersionInfo info{};  // AddLocal
    // AddPackwiz: the built instance's record, its pack URL in manifest_url.
    LocalInstance packwiz{};
};

// The status line under the instance row; none for a remote packwiz entry.
struct StatusLine {
    lang::LangMessage message;
    std::optional<style::Rgb> colour;  // none: the style's text colour
};

class LauncherApp {
  public:
    // With no executor the app runs its own thread pool.
    LauncherApp(config::Config config, bool auto_launch, GuiHandle gui,
                std::optional<panel::Executor> executor = std::nullopt, Services services = {});
    ~LauncherApp();
    LauncherApp(const LauncherApp&) = delete;
    LauncherApp& operator=(const LauncherApp&) = delete;

    // The content of the window's top panel.
    void top_bar();
    // The content of the main-screen card: the fixed per-frame steps.
    void main_screen();

    // Starts the selected instance's metadata task (not for a remote packwiz entry).
    void set_metadata_task();
    // The selected instance's record, when the store knows it.
    std::optional<LocalInstance> selected_instance() const;
    // Refuses a selected manifest entry whose name is one directory with a local
    // instance of another name ("FOO" beside "Foo" on a case-insensitive volume):
    // nothing is fetched, synced or created for it.
    [[nodiscard]] shared::Status selected_name_free() const;
    std::optional<StatusLine> status_line() const;
    // The sign-in backend the selected instance imposes, if any.
    std::optional<auth_state::AuthBackend> required_auth_backend() const;
    // A store change is queued or running.
    bool store_busy() const { return store_task.has_value() || !store_changes.empty(); }
    // A pack is being provisioned, or its built instance is still being stored.
    bool provisioning() const;
    // What a download-and-launch request does for an instance with a pack URL.
    void provision_for_launch_request();

    panel::Context context() { return {executor, gui, config}; }

  private:
    // Declared first: destroyed last, after every panel dropped (and so cancelled)
    // its tasks.
    std::unique_ptr<boost::asio::thread_pool> runtime_;

  public:
    panel::Executor executor;
    GuiHandle gui;
    Services services;
    config::Config config;
    InstanceStorage instance_storage;
    SettingsState settings_state;
    AuthState auth_state;
    ManifestState manifest_state;
    MetadataState metadata_state;
    JavaState java_state;
    InstanceSyncState instance_sync_state;
    LaunchState launch_state;
    NewInstanceState new_instance_state;
    PackwizProvisionState packwiz_provision_state;

    std::deque<StoreChange> store_changes;
    struct StoreResult {
        std::vector<LocalInstance> instances;
        shared::Status status;
    };
    std::optional<BackgroundTask<StoreResult>> store_task;
    StoreChange::Kind store_task_kind = StoreChange::Kind::MarkDownloaded;

  private:
    struct TopBarIntents {
        bool refresh = false;
    } top_bar_intents_;
    struct RowIntents {
        std::optional<std::string> picked;
        bool open_instance_dir = false;
    } row_intents_;

    lang::Lang lang() const { return config.lang; }
    void open_dir(const shared::Result<std::filesystem::path>& dir);
    // Set when a folder could not be opened (also later, by the opener's own end),
    // until the player's next action: the status area says so.
    std::shared_ptr<std::atomic<bool>> open_failed_ = std::make_shared<std::atomic<bool>>(false);

    // The steps of a frame, in main_frame.cpp's order.
    void apply_top_bar_intents();
    void take_store_change();
    void take_manifest();
    void take_provision_result();
    void provision_selected();
    void packwiz_stored();
    void take_new_instance();
    void render_instance_row();
    void apply_instance_row_intents();
    std::vector<std::string> taken_instance_names() const;
    void delete_instance(const std::string& name);
    void take_auth_result();
    void render_status_lines();
    void render_account_row();
    void take_sync_result();
    void take_java_results();
    void update_selected_instance();
    void render_launch_area();
    // The selected instance's chosen account, when it may be handed to the game.
    std::optional<auth::AuthData> usable_account() const;

    void queue_store_change(StoreChange change);
    void start_store_change();
};

}  // namespace launcher::app::launcher_app

namespace launcher::app {
using launcher_app::LauncherApp;
}
