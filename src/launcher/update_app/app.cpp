/*
 * Checks whether a newer launcher build exists, downloads it and swaps it in, while a small window
 * shows how far this has got. UpdateApp runs the check, and the download if one is needed, as
 * tasks on its own thread pool, and each task hands its status back over a channel. ui() polls
 * those channels without blocking, moves update_status and download_status forward, and turns them
 * into a list of items that draw_column lays out. Errors become statuses on the way, so the window
 * only has to pick a text. The swap itself runs inside ui(), one call after the archive arrives.
 */
#include "launcher/update_app/app.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <vector>

#include <imgui.h>

#include "launcher/ui/fonts.hpp"
#include "launcher/ui/style.hpp"
#include "launcher/ui/widgets.hpp"
#include "shared/logs.hpp"
#include "shared/utils/connect_error.hpp"

namespace launcher::update_app::app {

namespace update = ::launcher::launcher::update;
namespace widgets = ::launcher::app::widgets;
namespace style = ::launcher::app::style;
namespace fonts = ::launcher::app::fonts;
using lang::LangMessage;

namespace {

auto updater_log() {
    return shared::logs::get("launcher::update_app::app");
}

// Looks at the error itself first and then, recursively, at its causes, so a matching I/O error is
// found however deeply it is wrapped.
bool is_read_only(const shared::Error& e) {
    if (const auto* io = e.get_if<shared::IoError>()) {
        // EPERM is what a signed or locked bundle gives (rename under SIP, the
        // immutable flag); EROFS a bundle on a read-only volume.
        if (io->code == std::errc::permission_denied ||
            io->code == std::errc::operation_not_permitted ||
            io->code == std::errc::read_only_file_system)
            return true;
        // A rename across volumes, as from a mounted disk image.
        if (io->code == std::errc::cross_device_link) return true;
    }
    for (const auto& cause : e.causes())
        if (is_read_only(cause)) return true;
    return false;
}

// A state the updater's own logic never reaches: stop at once, with the reason.
[[noreturn]] void impossible(const char* what) {
    updater_log()->critical("{}", what);
    // abort() runs no destructors and need not write out buffered output, so the log has to be
    // flushed here or the reason could be lost.
    updater_log()->flush();
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

std::string updater_text(LangMessage::Kind kind, lang::Lang lang) {
    return LangMessage(kind).to_string(lang);
}

// One entry of the updater's column.
struct Item {
    // A Progress item leaves `text` empty, because its message and bar text come from the progress
    // state.
    enum class Kind { Label, Button, Progress } kind;
    std::string text;
};

// Measured with the button font pushed, since the frame height follows the current font. The lower
// bound grows with the zoom.
float button_height() {
    fonts::Scope font(style::TextStyle::Button);
    return std::max(ImGui::GetFrameHeight(), style::MIN_WIDGET_HEIGHT * widgets::zoom());
}

// The padding counts on both sides: a text 100 wide with a padding of 8 gives 116.
float button_width(const std::string& label) {
    fonts::Scope font(style::TextStyle::Button);
    return ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
}

// The text is wrapped at `wrap_width`, so x is the width of the widest line and y covers all the
// lines.
ImVec2 label_size(const std::string& label, float wrap_width) {
    fonts::Scope font(style::TextStyle::Body);
    return ImGui::CalcTextSize(label.c_str(), nullptr, false, wrap_width);
}

float bar_height() {
    fonts::Scope font(style::TextStyle::Body);
    return ImGui::GetFrameHeight();
}

// Draws the items top-down, each centred in the width, the whole column centred
// in the height. Sizes are measured before drawing, so the first frame of a
// status is already in place (frames are drawn only on demand). A button item
// is drawn by `button`.
void draw_column(const std::vector<Item>& items,
                 const ::launcher::app::progress_bar::ProgressBarState& progress, lang::Lang lang,
                 const std::function<void()>& button) {
    // Both values are read before the cursor moves, as the vertical and horizontal offsets below
    // are relative to them.
    const ImVec2 start = ImGui::GetCursorPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // Turned into text once, so that the measuring and the drawing pass use the same string.
    const std::string message = progress.message ? progress.message->to_string(lang) : "";

    // First pass, measuring only. A label 20 high and a button 30 high with a spacing of 8 make
    // 58; in a space 200 high the column then starts (200 - 58) / 2 = 71 down.
    float total = 0;
    int rows = 0;
    for (const Item& item : items) {
        switch (item.kind) {
            case Item::Kind::Label:
                total += label_size(item.text, avail.x).y;
                ++rows;
                break;
            case Item::Kind::Button:
                total += button_height();
                ++rows;
                break;
            case Item::Kind::Progress:
                // With a message this one item takes two rows, which is why rows are counted apart
                // from items.
                if (progress.message) {
                    total += label_size(message, avail.x).y;
                    ++rows;
                }
                total += bar_height();
                ++rows;
                break;
        }
    }
    // Spacing lies only between rows. Without the check an empty list would add a negative gap.
    if (rows > 1) total += spacing * static_cast<float>(rows - 1);
    // A column taller than the space starts at the top instead of above it.
    ImGui::SetCursorPosY(start.y + std::max(0.0f, (avail.y - total) / 2));

    // Moves only x; y stays where the item before left it. A label 60 wide in a space of 200
    // starts 70 in.
    auto centred_label = [&](const std::string& label) {
        const float width = label_size(label, avail.x).x;
        ImGui::SetCursorPosX(start.x + std::max(0.0f, (avail.x - width) / 2));
        widgets::label(label);
    };
    for (const Item& item : items) {
        switch (item.kind) {
            case Item::Kind::Label:
                centred_label(item.text);
                break;
            case Item::Kind::Button:
                ImGui::SetCursorPosX(start.x +
                                     std::max(0.0f, (avail.x - button_width(item.text)) / 2));
                // The callback draws its own text, while the item's text is used only for
                // measuring. The two must be the same or the button sits off centre.
                button();
                break;
            case Item::Kind::Progress:
                // The shared bar as it renders itself, with its message centred.
                if (progress.message) centred_label(message);
                // The bar takes the width left of it, so it has to start at the left edge to span
                // the column.
                ImGui::SetCursorPosX(start.x);
                widgets::progress_bar(::launcher::app::progress_bar::fraction(progress),
                                      ::launcher::app::progress_bar::progress_text(progress));
                break;
        }
    }
}

}  // namespace

void detail::log_missing_status(std::string_view failure) {
    updater_log()->error("{}:\nthe task ended without a status", failure);
}

// Equality alone is not enough: the server's text must also be 40 characters long. If both sides
// were "dev", the answer would still be NeedDownloading.
UpdateStatus compare_version(std::string_view server, std::string_view build_id) {
    if (server.size() == 40 && server == build_id) return UpdateStatus::UpToDate;
    return UpdateStatus::NeedDownloading;
}

// A connection failure gets its own status and no log entry; errors that are neither that nor a
// cancellation are logged in full.
UpdateStatus check_for_update(std::string_view api_base, std::string_view build_id,
                              std::stop_token stop) {
    auto version = update::fetch_new_version(api_base, std::move(stop));
    if (version) return compare_version(*version, build_id);
    if (shared::utils::is_connect_error(version.error())) return UpdateStatus::NoConnection;
    // Stopped because the updater went away: nobody will see it.
    if (shared::is_cancelled(version.error())) return UpdateStatus::CheckError;
    updater_log()->error("Error checking for updates:\n{}", version.error().debug());
    return UpdateStatus::CheckError;
}

// The order matters. A read-only failure is recognised in either stage, a connection failure only
// while downloading, and a cancellation is not logged. What remains is logged with a text for its
// stage and becomes DownloadError.
DownloadStatus classify_failure(const shared::Error& e, Stage stage) {
    using K = DownloadStatus::Kind;
    if (is_read_only(e)) return {K::ReadOnly, {}};
    if (stage == Stage::Download && shared::utils::is_connect_error(e))
        return {K::NoConnection, {}};
    if (shared::is_cancelled(e)) return {K::DownloadError, {}};
    if (stage == Stage::Download)
        updater_log()->error("Unknown error downloading update:\n{}", e.debug());
    else
        updater_log()->error("Error replacing launcher:\n{}", e.debug());
    return {K::DownloadError, {}};
}

// On success the whole archive is moved into the status and so travels through the channel to
// ui().
DownloadStatus download_update(shared::progress::ProgressBar<lang::LangMessage>& progress,
                               std::string_view api_base, std::uint64_t max_bytes,
                               std::stop_token stop) {
    auto bytes = update::download_new_launcher(progress, api_base, max_bytes, std::move(stop));
    if (!bytes) return classify_failure(bytes.error(), Stage::Download);
    return {DownloadStatus::Kind::Downloaded, std::move(*bytes)};
}

// The check starts at once. Its receiver is in place before the task is launched, and the task
// takes its settings by value instead of reaching through `this`.
UpdateApp::UpdateApp(::launcher::app::GuiHandle gui, lang::Lang lang, UpdateSettings settings)
    : gui_(std::move(gui)),
      lang_(lang),
      settings_(std::move(settings)),
      progress_bar_(std::make_shared<::launcher::app::GuiProgressBar>(gui_)),
      runtime_(std::make_unique<boost::asio::thread_pool>(2)) {
    progress_bar_->set_unit({"MB", 1048576});
    auto [sender, receiver] = shared::channel::unbounded<UpdateStatus>();
    update_status_receiver_.emplace(std::move(receiver));
    check_task_.emplace(start_status_task(
        *runtime_,
        [api = settings_.api_base, id = settings_.build_id](std::stop_token stop) {
            return check_for_update(api, id, std::move(stop));
        },
        std::move(sender), UpdateStatus::CheckError, gui_, stop_.get_token(),
        "Error checking for updates"));
}

UpdateApp::~UpdateApp() {
    // Both tasks hold tokens from this one source. Asking them to stop first keeps the join below
    // from waiting for a whole download.
    stop_.request_stop();
    check_task_.reset();
    download_task_.reset();
    // The tasks hold the progress bar and the window's handle: they end before those go.
    runtime_->join();
}

// Setting the receiver is also what switches ui() from polling the check to polling the download.
// The task shares the progress bar that ui() draws from.
void UpdateApp::start_download() {
    auto [sender, receiver] = shared::channel::unbounded<DownloadStatus>();
    download_status_receiver_.emplace(std::move(receiver));
    download_task_.emplace(start_status_task(
        *runtime_,
        [bar = progress_bar_, api = settings_.api_base, max = settings_.max_archive_bytes](
            std::stop_token stop) { return download_update(*bar, api, max, std::move(stop)); },
        std::move(sender), DownloadStatus{DownloadStatus::Kind::DownloadError, {}}, gui_,
        stop_.get_token(), "Unknown error downloading update"));
}

// Only clears the flag, as ui() does when the build is up to date; it does not close a window
// itself.
void UpdateApp::render_close_button() {
    if (widgets::button(updater_text(LangMessage::Kind::ProceedToLauncher, lang_)))
        still_updating = false;
}

// Each call goes through the same steps: carry out a pending swap, poll one channel at most once,
// build the items from the current statuses, draw them.
void UpdateApp::ui() {
    using K = DownloadStatus::Kind;
    using M = LangMessage::Kind;

    // The archive arrived last frame, which showed "Launching...": swap it in now.
    if (download_status.kind == K::Downloaded) {
        std::string bytes = std::move(download_status.bytes);
        // Cleared before the swap, whose outcome then decides the status; a failure is shown in
        // this same frame.
        download_status = {};
        shared::Status replaced = settings_.replace ? settings_.replace(bytes)
                                                    : update::replace_launcher_and_start(bytes);
        // Swapping with an empty string releases the archive's memory, which clear() need not do.
        std::string().swap(bytes);
        // Success is not expected to return here, and ends the process if it does. That also holds
        // for a `replace` function given in the settings.
        if (replaced) impossible("Launcher should have been replaced and launched");
        download_status = classify_failure(replaced.error(), Stage::Replace);
    }

    std::vector<Item> items;
    if (!download_status_receiver_) {
        // An empty channel changes nothing, so the last status stays on display. When
        // start_download() runs in this branch, the new channel is first polled in the next call.
        if (auto status = update_status_receiver_->try_recv()) {
            switch (*status) {
                case UpdateStatus::Checking:
                    impossible("Should not receive Checking");
                case UpdateStatus::NeedDownloading:
                    start_download();
                    break;
                case UpdateStatus::UpToDate:
                    still_updating = false;
                    break;
                case UpdateStatus::CheckError:
                case UpdateStatus::NoConnection:
                    break;
            }
            update_status = *status;
        }
    } else if (auto status = download_status_receiver_->try_recv()) {
        if (status->kind == K::NeedDownloading) impossible("Should not receive NeedDownloading");
        if (status->kind == K::Downloaded) {
            items.push_back({Item::Kind::Label, updater_text(M::Launching, lang_)});
            // The swap blocks this thread: this frame shows "Launching..." first,
            // and the next one, asked for here, does the swap.
            if (gui_) gui_->request_repaint();
        }
        download_status = std::move(*status);
    }

    auto error = [&](M message) {
        items.push_back({Item::Kind::Label, updater_text(message, lang_)});
        items.push_back({Item::Kind::Button, updater_text(M::ProceedToLauncher, lang_)});
    };
    switch (update_status) {
        case UpdateStatus::Checking:
            items.push_back({Item::Kind::Label, updater_text(M::CheckingForUpdates, lang_)});
            break;
        case UpdateStatus::NeedDownloading:
            switch (download_status.kind) {
                case K::NeedDownloading:
                    items.push_back({Item::Kind::Progress, {}});
                    break;
                // The "Launching..." label was already added when the status arrived, and the next
                // call takes this state away before it gets here.
                case K::Downloaded:
                    break;
                case K::DownloadError:
                    error(M::ErrorDownloadingUpdate);
                    break;
                case K::NoConnection:
                    error(M::NoConnectionToUpdateServer);
                    break;
                case K::ReadOnly:
                    error(M::ErrorReadOnly);
                    break;
            }
            break;
        // Nothing to show: still_updating was cleared when this status arrived.
        case UpdateStatus::UpToDate:
            break;
        case UpdateStatus::CheckError:
            error(M::ErrorCheckingForUpdates);
            break;
        case UpdateStatus::NoConnection:
            error(M::NoConnectionToUpdateServer);
            break;
    }

    draw_column(items, progress_bar_->state(), lang_, [this] { render_close_button(); });
}

}  // namespace launcher::update_app::app
