// The launch panel: the big button that starts the game, the running game with a
// button that kills it, the last run's outcome, and the download-and-launch request.
//
// The game is started on the GUI thread and watched by a small timer task on the
// runtime. The panel and the watcher share one GameProcess, which caches the exit
// status once the game is reaped, so a kill never signals a pid that is gone.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/app/panel.hpp"
#include "launcher/auth/base.hpp"
#include "launcher/auth/user_info.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/lang.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/version/complete_version_metadata.hpp"
#include "shared/base/process.hpp"

namespace launcher::app::launch_state {

using version::complete_version_metadata::CompleteVersionMetadata;

// The running game, shared by the panel and its watcher.
class GameProcess {
  public:
    explicit GameProcess(shared::process::Child child);
    // A game that still runs is let go, never killed: closing the launcher leaves it
    // running, writing its log.
    ~GameProcess();
    GameProcess(const GameProcess&) = delete;
    GameProcess& operator=(const GameProcess&) = delete;

    struct Exit {
        // The raw wait status; none when the game can no longer be seen (reaped
        // elsewhere), which counts as an exit.
        std::optional<int> raw;
    };
    // Whether the game has ended, without waiting.
    std::optional<Exit> poll();
    // Kills the game and reaps it. False when it had already ended: then nothing is
    // signalled.
    bool kill();
    pid_t pid() const { return pid_; }

  private:
    std::mutex mutex_;
    shared::process::Child child_;
    pid_t pid_;
    bool lost_ = false;
};

// What the watcher hands back: set once, when the game has ended.
struct WatchSlot {
    std::mutex mutex;
    std::optional<GameProcess::Exit> exit;
    bool stopped = false;  // the panel went away: the watcher stops looking
};

// Looks at the game every 100 ms on `executor`. When it ended: shows the window
// again when `hidden` (through the GUI's command queue, so the GUI thread does it),
// asks for a frame and fills `slot`.
void child_watcher(const panel::Executor& executor, std::shared_ptr<GameProcess> game,
                   GuiHandle gui, bool hidden, std::shared_ptr<WatchSlot> slot);

struct LaunchStatus {
    enum class Kind { Idle, Running, LaunchFailed, ExitedWithCode };
    Kind kind = Kind::Idle;
    std::shared_ptr<GameProcess> child;  // Running
    std::string code;                    // ExitedWithCode

    static LaunchStatus idle() { return {}; }
    static LaunchStatus running(std::shared_ptr<GameProcess> c) {
        return {Kind::Running, std::move(c), {}};
    }
    static LaunchStatus failed() { return {Kind::LaunchFailed, nullptr, {}}; }
    static LaunchStatus exited(std::string code) { return {Kind::ExitedWithCode, nullptr, code}; }
};

// The exit code text of a raw wait status: the code of a normal exit, "-1" after a
// signal.
std::string exit_code_text(int raw);

struct LaunchState {
    LaunchState() = default;
    ~LaunchState();
    LaunchState(const LaunchState&) = delete;
    LaunchState& operator=(const LaunchState&) = delete;

    LaunchStatus status;
    std::shared_ptr<WatchSlot> watcher;  // none: no game watched
    bool launch_requested = false;       // the DownloadAndLaunch button
    bool auto_launch = false;            // the command line's launch flag
    // Where the sign-in backends' agent URLs come from; empty fields: the build's.
    auth::base::ServiceHosts service_hosts;

    // Drops the launch request, from the button and from the command line.
    void withdraw_request() {
        launch_requested = false;
        auto_launch = false;
    }

    // What was clicked (or is due) while the panel was drawn; consumed by apply_intents.
    struct Intents {
        bool launch = false;
        bool kill = false;
        bool open_logs = false;
    } intents;
    // What apply_intents hands to the frame: the launch needs the other panels' results,
    // the logs folder the frame's opener.
    struct FrameIntents {
        bool launch = false;
        bool open_logs = false;
    };
    // The answer of render_download_ui.
    enum class DownloadAnswer : std::uint8_t { Nothing = 0, Requested = 1, Cancelled = 2 };

    // Starts the game; a failure is logged and shown under the button.
    void launch(const panel::Context& ctx, const CompleteVersionMetadata& metadata,
                auth::AuthData auth_data, bool online);
    // Collects the end of a game run. With the hide option, a clean exit closes the
    // window, which ends the launcher with status 0.
    void update(const panel::Context& ctx);

    // While the instance is ready: the launch button (or the running game), then the
    // last run's outcome. `can_launch`: metadata and an account are there and
    // nothing else runs.
    void render_ui(lang::Lang lang, bool can_launch, bool online);
    // While the instance or Java is not ready: whether a download-and-launch request was
    // made or cancelled.
    DownloadAnswer render_download_ui(lang::Lang lang, bool disabled);
    // Kills the running game when asked; hands the launch and "Open logs folder" on.
    [[nodiscard]] FrameIntents apply_intents(const panel::Context& ctx);

  private:
    bool hidden_ = false;  // the window was hidden for the running game
};

// A button as wide as the space left and 50 high, its text at size 20.
bool big_button_clicked(std::string_view text, bool enabled = true);

}  // namespace launcher::app::launch_state

namespace launcher::app {
using launch_state::LaunchState;
using launch_state::LaunchStatus;
}  // namespace launcher::app
