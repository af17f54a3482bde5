#include "launcher/app/java_state.hpp"

#include "shared/connect_error.hpp"
#include "shared/logs.hpp"

namespace launcher::app::java_state {

JavaCheckResult check_java(std::string required, std::filesystem::path java_dir,
                           std::optional<std::string> stored_path, std::stop_token stop,
                           const std::vector<shared::java::SearchRoot>& table) {
    const shared::java::ProbeOptions probe{shared::java::PROBE_TIME_LIMIT, stop};
    if (stored_path && shared::java::check_java(*stored_path, required, probe))
        return {std::move(stored_path)};
    auto found = shared::java::get_java(required, java_dir, probe, table);
    if (!found) return {};
    return {found->path.string()};
}

JavaDownloadResult download_java(std::string required, std::filesystem::path java_dir,
                                 shared::progress::ProgressHandle<lang::LangMessage> progress,
                                 std::stop_token stop,
                                 const shared::java::DownloadOptions& options) {
    progress->set_message(lang::LangMessage::Kind::DownloadingJava);
    auto installed = shared::java::download_java(required, java_dir, progress, stop, options);
    if (installed) return {std::move(*installed), JavaStatus::Installed};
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

}  // namespace launcher::app::java_state
