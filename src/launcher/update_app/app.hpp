// The updater phase: its statuses, the work of its two tasks, how a failure of
// the download or of the bundle swap is told to the player, and the small
// window that shows it all.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "launcher/config/build_config.hpp"
#include "launcher/lang.hpp"
#include "launcher/launcher/update.hpp"
#include "launcher/ui/background_task.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/progress_bar.hpp"
#include "shared/base/channel.hpp"
#include "shared/base/error.hpp"

namespace launcher::update_app::app {

enum class UpdateStatus : std::uint8_t {
    Checking,
    NeedDownloading,
    UpToDate,
    CheckError,
    NoConnection
};

struct DownloadStatus {
    enum class Kind { NeedDownloading, Downloaded, DownloadError, NoConnection, ReadOnly };
    Kind kind = Kind::NeedDownloading;
    std::string bytes;  // Downloaded: the archive
};

// The server's build id against ours: byte for byte, exactly 40 bytes.
UpdateStatus compare_version(std::string_view server, std::string_view build_id);

// The check task's work: fetch, compare, and log what is not a lost connection.
UpdateStatus check_for_update(std::string_view api_base, std::string_view build_id,
                              std::stop_token stop = {});

enum class Stage { Download, Replace };
// A permission error or a rename across volumes is ReadOnly; a lost connection
// (download only) NoConnection, unlogged; anything else is logged and DownloadError.
DownloadStatus classify_failure(const shared::Error& e, Stage stage);

// The download task's work.
DownloadStatus download_update(
    shared::progress::ProgressBar<lang::LangMessage>& progress, std::string_view api_base,
    std::uint64_t max_bytes = ::launcher::launcher::update::MAX_ARCHIVE_BYTES,
    std::stop_token stop = {});

namespace detail {
void log_missing_status(std::string_view failure);
}

// How the updater's two tasks report. `work` (taking a std::stop_token, giving one status) runs
// as a background task on `runtime`; its status goes down `sender`, then `gui` is asked for a
// frame. A task that ends without a status of its own (its work threw, or it was cancelled before
// it ran) sends `fallback` instead, so the window never waits for a status that cannot come; that
// is logged as `failure` unless `stop` was requested, when nobody is left to see it.
template <class Status, class Work>
::launcher::app::BackgroundTask<bool> start_status_task(
    boost::asio::thread_pool& runtime, Work work, shared::channel::Sender<Status> sender,
    Status fallback, ::launcher::app::GuiHandle gui, std::stop_token stop,
    std::string_view failure) {
    struct Report {
        shared::channel::Sender<Status> sender;
        std::atomic<bool> sent{false};
    };
    auto report = std::make_shared<Report>(std::move(sender));
    return ::launcher::app::BackgroundTask<bool>::with_callback(
        [report, work = std::move(work)](std::stop_token token) mutable {
            Status status = work(std::move(token));
            report->sent = true;
            report->sender.send(std::move(status));
            return true;
        },
        runtime,
        [report, fallback = std::move(fallback), gui = std::move(gui), stop = std::move(stop),
         failure = std::string(failure)]() mutable {
            if (!report->sent.exchange(true)) {
                if (!stop.stop_requested()) detail::log_missing_status(failure);
                report->sender.send(std::move(fallback));
            }
            if (gui) gui->request_repaint();
        });
}

// What the updater talks to and what it replaces; tests point these at fakes.
struct UpdateSettings {
    std::string api_base = std::string(config::build_config::UPDATE_API_BASE);
    std::string build_id = std::string(config::build_config::BUILD_VERSION);
    std::uint64_t max_archive_bytes = ::launcher::launcher::update::MAX_ARCHIVE_BYTES;
    // Swaps the bundle and restarts; returns only with an error.
    std::function<shared::Status(std::string_view archive)> replace;  // empty: the real one
};

class UpdateApp {
  public:
    // Starts the check at once on the updater's own threads.
    UpdateApp(::launcher::app::GuiHandle gui, lang::Lang lang, UpdateSettings settings = {});
    // Stops the running tasks and waits for them.
    ~UpdateApp();
    UpdateApp(const UpdateApp&) = delete;
    UpdateApp& operator=(const UpdateApp&) = delete;

    // The updater window's content, once per frame: one centred column. Clears
    // still_updating when the window may go on to the launcher phase.
    void ui();

    // True until the build is known to be current or the user leaves the updater.
    bool still_updating = true;
    UpdateStatus update_status = UpdateStatus::Checking;
    DownloadStatus download_status;

  private:
    void start_download();
    void render_close_button();

    ::launcher::app::GuiHandle gui_;
    lang::Lang lang_;
    UpdateSettings settings_;
    ::launcher::app::progress_bar::GuiProgressHandle progress_bar_;
    std::optional<shared::channel::Receiver<UpdateStatus>> update_status_receiver_;
    std::optional<shared::channel::Receiver<DownloadStatus>> download_status_receiver_;
    std::stop_source stop_;
    std::unique_ptr<boost::asio::thread_pool> runtime_;
    std::optional<::launcher::app::BackgroundTask<bool>> check_task_;
    std::optional<::launcher::app::BackgroundTask<bool>> download_task_;
};

}  // namespace launcher::update_app::app

namespace launcher::update_app {
using app::UpdateApp;
}
