// The Java panel's background work: finding a fitting runtime for an instance,
// and downloading one when none is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "launcher/app/panel.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/lang.hpp"
#include "launcher/ui/background_task.hpp"
#include "launcher/ui/progress_bar.hpp"
#include "launcher/version/complete_version_metadata.hpp"
#include "shared/java/java.hpp"
#include "shared/progress.hpp"

namespace launcher::app::java_state {

using version::complete_version_metadata::CompleteVersionMetadata;

// What the Java panel shows.
enum class JavaStatus : std::uint8_t {
    Checking = 0,
    NotInstalled = 1,
    Installed = 2,
    DownloadError = 3,
    NoConnection = 4,
};

struct JavaCheckResult {
    // The `java` to use; none when no fitting runtime was found.
    std::optional<std::string> java_path;
};

struct JavaDownloadResult {
    std::optional<shared::java::JavaInstallation> java_installation;
    JavaStatus status = JavaStatus::DownloadError;
};

// The check: the stored path when it still fits (taken exactly as given, nothing
// else probed), otherwise the search of shared::java::get_java.
JavaCheckResult check_java(
    std::string required, std::filesystem::path java_dir, std::optional<std::string> stored_path,
    std::stop_token stop = {},
    const std::vector<shared::java::SearchRoot>& table = shared::java::search_table());

// The download: sets the bar's message to DownloadingJava and runs
// shared::java::download_java. A lost connection gives NoConnection (not logged);
// any other failure is logged as "Error downloading Java:" and gives
// DownloadError; a stopped download gives NotInstalled.
JavaDownloadResult download_java(std::string required, std::filesystem::path java_dir,
                                 shared::progress::ProgressHandle<lang::LangMessage> progress,
                                 std::stop_token stop = {},
                                 const shared::java::DownloadOptions& options = {});

// The two tasks of the Java panel. The check asks `gui` for a repaint once its
// outcome is stored; the download finishes `progress` instead, which repaints at once.
BackgroundTask<JavaCheckResult> start_check_java(
    const panel::Executor& executor, const GuiHandle& gui, std::string required,
    std::filesystem::path java_dir, std::optional<std::string> stored_path,
    std::vector<shared::java::SearchRoot> table = shared::java::search_table());
BackgroundTask<JavaDownloadResult> start_download_java(
    const panel::Executor& executor, std::string required, std::filesystem::path java_dir,
    shared::progress::ProgressHandle<lang::LangMessage> progress,
    shared::java::DownloadOptions options = {});

// The Java panel: the Java line, the check and download tasks, and the download
// window. Each task keeps the instance it was started for, so its result is
// recorded for that instance whatever is selected when it ends.
struct JavaState {
    std::optional<BackgroundTask<JavaCheckResult>> check_task;
    std::optional<BackgroundTask<JavaDownloadResult>> download_task;
    // Made by the frame with the unit "MB" (divisor 1048576).
    std::shared_ptr<GuiProgressBar> progress_bar;
    JavaStatus status = JavaStatus::Checking;
    // The name key the running (or last) check and download are for.
    std::string check_instance;
    std::string download_instance;
    std::string download_version;
    // Where the check searches and the download fetches from; tests point them at fakes.
    std::vector<shared::java::SearchRoot> search_table = shared::java::search_table();
    shared::java::DownloadOptions download_options{};

    struct Intents {
        bool cancel_download = false;
    } intents;

    // Starts the check for the metadata's instance, replacing a running one.
    void set_check_java_task(const panel::Context& ctx, const CompleteVersionMetadata& metadata);
    // Starts the download of the runtime the metadata's instance needs; false (and
    // DownloadError) when there is no launcher directory to put it in.
    bool start_download(const panel::Context& ctx, const CompleteVersionMetadata& metadata);

    // A finished check: its path is stored under (or removed from) java_paths for the
    // instance it was for, and saved. `selected` is the selected instance's name key;
    // the status follows only when the check was for it.
    void take_check(config::Config& config, const std::optional<std::string>& selected);
    // How a download ended, as take_download saw it.
    enum class DownloadEnd : std::uint8_t {
        None,       // no download ended
        Installed,  // a runtime was installed (for whichever instance)
        Failed,     // the selected instance's download ended without one
        Other,      // another instance's download ended without one
    };
    // A finished or cancelled download, recorded the same way. Failed withdraws the
    // launch request; after Installed for another instance the selected one's check
    // must run again, since the runtime may be the one it needs.
    DownloadEnd take_download(config::Config& config, const std::optional<std::string>& selected);

    // The Java line (by `metadata`, the selected instance's, or none) and, while a
    // download runs, its window.
    void render_ui(lang::Lang lang, const CompleteVersionMetadata* metadata);
    void render_cancel_button(lang::Lang lang);
    // The line's text and colour.
    std::pair<lang::LangMessage, style::Rgb> line(const CompleteVersionMetadata* metadata) const;
    // Acts on the clicks drawn since the last call.
    void apply_intents();
};

}  // namespace launcher::app::java_state

namespace launcher::app {
using java_state::JavaState;
using java_state::JavaStatus;
}  // namespace launcher::app
