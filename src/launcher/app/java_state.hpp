// The Java panel's background work: finding a fitting runtime for an instance,
// and downloading one when none is installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "launcher/app/background_task.hpp"
#include "launcher/app/panel.hpp"
#include "launcher/lang.hpp"
#include "shared/java.hpp"
#include "shared/progress.hpp"

namespace launcher::app::java_state {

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

// The Java panel as the main screen reads it. The check and download tasks and
// their steps come with that panel.
struct JavaState {
    JavaStatus status = JavaStatus::Checking;

    // The Java status line.
    void render_ui(lang::Lang lang) const;
};

}  // namespace launcher::app::java_state

namespace launcher::app {
using java_state::JavaState;
using java_state::JavaStatus;
}  // namespace launcher::app
