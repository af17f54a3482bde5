// What every panel of the main screen gets from the frame, and the one way a panel
// starts and takes its background work.
//
// A panel keeps each task as an optional handle (absent = idle). It starts one with
// `start_task` (the callback asks for a repaint) or `start_progress_task` (the callback
// finishes the bar, which repaints at once), and takes its outcome only through `poll`.
//
// The rule every panel follows:
// - Drawing (`render_*`) reads fields and records each click in the panel's `intents`; it
//   starts no work and writes no file.
// - The panel's own `apply_intents` (or `update`) consumes all of its `intents` in the same
//   frame. It acts on what needs only its own state, the Context and its arguments, and
//   hands back what needs the frame (another panel's results or tasks, the opener and its
//   failure line) as its `FrameIntents`. The frame acts on that answer and never reads a
//   panel's `intents`; the frame's own rows keep theirs apart.
// - A change of a small file the launcher rewrites whole (config.json through
//   `save_config`; auth_data.json and the credential items through the account store) is
//   written on the window's thread in the step that makes it, so the next frame, and a
//   crash right after it, see it. A change of an instance (its meta.json and folder) may
//   touch many files: it is a store change that the frame queues and runs as a background
//   task, one at a time and in order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "launcher/config/runtime_config.hpp"
#include "launcher/lang.hpp"
#include "launcher/ui/background_task.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/style.hpp"
#include "shared/progress.hpp"

namespace launcher::app::panel {

// The status colours every panel draws with.
namespace colours {
inline constexpr style::Rgb SUCCESS{121, 181, 138};
inline constexpr style::Rgb ERROR{210, 112, 106};
inline constexpr style::Rgb WARNING{201, 162, 63};  // offline, warnings, nothing chosen
inline constexpr style::Rgb PROGRESS{111, 168, 201};
inline constexpr style::Rgb LOCAL{110, 146, 200};  // read locally after a fetch error
inline constexpr style::Rgb TIMEOUT{181, 123, 192};
}  // namespace colours

// The runtime tasks run on: the launcher's thread pool, or a test's io_context.
using Executor = boost::asio::any_io_executor;

// The callback of a task whose end only changes what the window shows.
inline std::function<void()> repaint(GuiHandle gui) {
    return [gui = std::move(gui)] {
        if (gui) gui->request_repaint();
    };
}

// What the frame owns and hands to every panel call.
struct Context {
    Executor executor;
    GuiHandle gui;
    config::Config& config;

    void request_repaint() const {
        if (gui) gui->request_repaint();
    }
};

template <class T, class Body>
BackgroundTask<T> start_task(const Executor& executor, const GuiHandle& gui, Body body) {
    return BackgroundTask<T>::with_callback(std::move(body), executor, repaint(gui));
}

template <class T, class Body>
BackgroundTask<T> start_progress_task(const Executor& executor,
                                      shared::progress::ProgressHandle<lang::LangMessage> bar,
                                      Body body) {
    return BackgroundTask<T>::with_callback(std::move(body), executor,
                                            [bar = std::move(bar)] { bar->finish(); });
}

// Writes config.json; a failure ends the program, as every settings change must stick.
void save_config(const config::Config& config);
// The launcher directory, which every instance and game file lives under: without it
// the launcher cannot go on, so a failure ends the program.
std::filesystem::path launcher_dir_or_exit(const config::Config& config);

// The finished task's outcome, taken out of its field: nothing while it runs; once
// it ended (finished or cancelled) the field is left empty and the outcome returned.
template <class T>
std::optional<BackgroundTaskResult<T>> poll(std::optional<BackgroundTask<T>>& task) {
    if (!task || !task->has_result()) return std::nullopt;
    BackgroundTask<T> taken = std::move(*task);
    task.reset();
    return std::move(taken).take_result();
}

}  // namespace launcher::app::panel
