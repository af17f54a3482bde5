/*
 * Finds or downloads the Java runtime an instance needs and records its path in java_paths. The
 * free functions do the slow work inside background tasks, and JavaState starts those tasks and
 * later takes their results. Starting a task stores the instance name beside it, and take_check
 * and take_download record under that stored name, so the name and the task must change together.
 */
#include "launcher/app/java_state.hpp"

#include "shared/base/text.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/utils/connect_error.hpp"

namespace launcher::app::java_state {

JavaCheckResult check_java(std::string required, std::filesystem::path java_dir,
                           std::optional<std::string> stored_path, std::stop_token stop,
                           const std::vector<shared::java::SearchRoot>& table) {
    // The token goes into the probe options, so a stop request reaches both the stored path's
    // check and the search.
    const shared::java::ProbeOptions probe{shared::java::PROBE_TIME_LIMIT, stop};
    if (stored_path && shared::java::check_java(*stored_path, required, probe))
        return {std::move(stored_path)};
    auto found = shared::java::get_java(required, java_dir, probe, table);
    // A failed search is not logged; the empty result makes take_check remove the stored path.
    if (!found) return {};
    return {found->path.string()};
}

JavaDownloadResult download_java(std::string required, std::filesystem::path java_dir,
                                 shared::progress::ProgressHandle<lang::LangMessage> progress,
                                 std::stop_token stop,
                                 const shared::java::DownloadOptions& options) {
    progress->set_message(lang::LangMessage::Kind::DownloadingJava);
    auto installed = shared::java::download_java(required, java_dir, progress, stop, options);
    // Success is tested before the stop request, so a runtime that was fully installed is still
    // reported when the stop came late.
    if (installed) return {std::move(*installed), JavaStatus::Installed};
    // Tested before the error is looked at, so a download the user stopped is neither logged nor
    // shown as a failure.
    if (stop.stop_requested()) return {std::nullopt, JavaStatus::NotInstalled};
    if (shared::utils::is_connect_error(installed.error()))
        return {std::nullopt, JavaStatus::NoConnection};
    shared::logs::get("launcher::app::java_state")
        ->error("Error downloading Java:\n{}", installed.error().debug());
    return {std::nullopt, JavaStatus::DownloadError};
}

BackgroundTask<JavaCheckResult> start_check_java(const panel::Executor& executor,
                                                 const GuiHandle& gui, std::string required,
                                                 std::filesystem::path java_dir,
                                                 std::optional<std::string> stored_path,
                                                 std::vector<shared::java::SearchRoot> table) {
    return panel::start_task<JavaCheckResult>(
        executor, gui,
        [required = std::move(required), dir = std::move(java_dir), stored = std::move(stored_path),
         table = std::move(table)](std::stop_token stop) mutable {
            // The captures are moved out, so this body can run only once.
            return check_java(std::move(required), std::move(dir), std::move(stored),
                              std::move(stop), table);
        });
}

BackgroundTask<JavaDownloadResult> start_download_java(
    const panel::Executor& executor, std::string required, std::filesystem::path java_dir,
    shared::progress::ProgressHandle<lang::LangMessage> progress,
    shared::java::DownloadOptions options) {
    return panel::start_progress_task<JavaDownloadResult>(
        executor, progress,
        [required = std::move(required), dir = std::move(java_dir), progress,
         options = std::move(options)](std::stop_token stop) mutable {
            return download_java(std::move(required), std::move(dir), progress, std::move(stop),
                                 options);
        });
}

namespace {

std::shared_ptr<spdlog::logger> java_log() {
    return shared::logs::get("launcher::app::java_state");
}

// Passes the error on instead of exiting; each caller logs it and sets its own status.
shared::Result<std::filesystem::path> java_dir_of(const config::Config& config) {
    auto launcher_dir = TRY(config.get_launcher_dir());
    return shared::paths::get_java_dir(launcher_dir);
}

}  // namespace

void JavaState::set_check_java_task(const panel::Context& ctx,
                                    const CompleteVersionMetadata& metadata) {
    status = JavaStatus::Checking;
    check_instance = metadata.name;
    // Stays empty for an instance with no recorded path, which sends the check straight to the
    // search.
    std::optional<std::string> stored;
    if (auto it = ctx.config.java_paths.find(metadata.name); it != ctx.config.java_paths.end())
        stored = it->second;
    auto dir = java_dir_of(ctx.config);
    if (!dir) {
        // No launcher directory: nothing can be searched there, nor downloaded into.
        java_log()->error("Error checking Java:\n{}", dir.error().debug());
        // check_instance already names the new instance, so an older check left running would have
        // its result recorded under the wrong name.
        check_task.reset();
        status = JavaStatus::NotInstalled;
        return;
    }
    check_task = start_check_java(ctx.executor, ctx.gui, metadata.get_java_version(),
                                  std::move(*dir), std::move(stored), search_table);
}

bool JavaState::start_download(const panel::Context& ctx, const CompleteVersionMetadata& metadata) {
    download_instance = metadata.name;
    download_version = metadata.get_java_version();
    auto dir = java_dir_of(ctx.config);
    if (!dir) {
        java_log()->error("Error downloading Java:\n{}", dir.error().debug());
        status = JavaStatus::DownloadError;
        return false;
    }
    // The same bar serves every download, so the length left by the last one is cleared first.
    progress_bar->set_length(0);
    download_task = start_download_java(ctx.executor, download_version, std::move(*dir),
                                        progress_bar, download_options);
    return true;
}

void JavaState::take_check(config::Config& config, const std::optional<std::string>& selected) {
    auto outcome = panel::poll(check_task);
    if (!outcome) return;
    // False also when nothing is selected. If a check for "A" ends while "B" is selected, the path
    // goes under "A" and the status shown for "B" stays.
    const bool for_selected = selected == check_instance;
    const JavaCheckResult* found = outcome->finished();
    // Without a result nothing was learned about the runtime, so the stored path is kept.
    if (found == nullptr) {
        if (for_selected) status = JavaStatus::NotInstalled;
        return;
    }
    if (found->java_path) {
        config.java_paths[check_instance] = shared::text::lossy_utf8(*found->java_path);
        panel::save_config(config);
        if (for_selected) status = JavaStatus::Installed;
    } else {
        config.java_paths.erase(check_instance);
        panel::save_config(config);
        if (for_selected) status = JavaStatus::NotInstalled;
    }
}

JavaState::DownloadEnd JavaState::take_download(config::Config& config,
                                                const std::optional<std::string>& selected) {
    auto outcome = panel::poll(download_task);
    if (!outcome) return DownloadEnd::None;
    const bool for_selected = selected == download_instance;
    JavaDownloadResult* result = outcome->finished();
    // A task that ended without a result counts as a stopped download.
    const JavaStatus next = result != nullptr ? result->status : JavaStatus::NotInstalled;
    if (next == JavaStatus::Installed) {
        // download_java sets the installation whenever it reports Installed, so this guards the
        // dereference below.
        if (!result->java_installation)
            shared::exit_with_message("Java installed without an installation");
        config.java_paths[download_instance] =
            shared::text::lossy_utf8(result->java_installation->path.string());
        panel::save_config(config);
    }
    if (for_selected) status = next;
    // Returned whichever instance the download was for. With "B" selected, a download for "A"
    // gives Installed on success and Other on failure, and the status is unchanged in both cases.
    if (next == JavaStatus::Installed) return DownloadEnd::Installed;
    return for_selected ? DownloadEnd::Failed : DownloadEnd::Other;
}

void JavaState::apply_intents() {
    // The intent is cleared even when no download runs, so an old click cannot cancel a later one.
    if (std::exchange(intents, {}).cancel_download && download_task) download_task->cancel();
}

}  // namespace launcher::app::java_state
