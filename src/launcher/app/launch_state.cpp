/*
 * Starts the game, watches it from a timer on the executor and turns its end into the panel's
 * status. launch() shares one GameProcess between the status and the watcher; the watcher writes
 * the exit into a WatchSlot, and update() collects it on a later call. Two mutexes split the
 * shared state: the GameProcess one guards the child, the slot's one guards the exit and the stop
 * flag.
 */
#include "launcher/app/launch_state.hpp"

#include <sys/wait.h>

#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "launcher/launcher/launch.hpp"
#include "shared/logs.hpp"

namespace launcher::app::launch_state {

namespace {

constexpr std::chrono::milliseconds WATCH_INTERVAL{100};
// SIGKILL ends a process at once; the bound only keeps a frame from hanging on a
// process the kernel cannot end.
constexpr std::chrono::seconds KILL_REAP_LIMIT{10};

std::shared_ptr<spdlog::logger> launch_log() {
    return shared::logs::get("launcher::app::launch_state");
}

// Arms the timer for one look; the handler calls this again while the game runs, so looks never
// overlap. The handler holds the timer, game and slot by shared pointer, which keeps them alive
// between looks without any owner outside.
void watch_step(std::shared_ptr<boost::asio::steady_timer> timer, std::shared_ptr<GameProcess> game,
                GuiHandle gui, bool hidden, std::shared_ptr<WatchSlot> slot) {
    timer->expires_after(WATCH_INTERVAL);
    timer->async_wait([timer, game = std::move(game), gui = std::move(gui), hidden,
                       slot = std::move(slot)](const boost::system::error_code& ec) mutable {
        if (ec) return;
        {
            // The slot lock is released before poll(), which may wait for the GameProcess mutex
            // while a kill is reaping.
            std::lock_guard lock(slot->mutex);
            if (slot->stopped) return;
        }
        auto exit = game->poll();
        if (!exit) {
            watch_step(std::move(timer), std::move(game), std::move(gui), hidden, std::move(slot));
            return;
        }
        {
            // The exit is stored before the repaint is requested, so the frame that follows can
            // find it.
            std::lock_guard lock(slot->mutex);
            slot->exit = *exit;
        }
        if (gui) {
            if (hidden) gui->send_command(ViewportCommand::visible(true));
            gui->request_repaint();
        }
    });
}

}  // namespace

GameProcess::GameProcess(shared::process::Child child)
    : child_(std::move(child)), pid_(child_.pid()) {}

GameProcess::~GameProcess() {
    std::lock_guard lock(mutex_);
    if (!child_.reaped() && !lost_) child_.detach();
}

std::optional<GameProcess::Exit> GameProcess::poll() {
    std::lock_guard lock(mutex_);
    // Once lost, the child has been detached and must not be waited for again; later polls repeat
    // the exit without a status.
    if (lost_) return Exit{};
    auto ended = child_.try_wait();
    // The result has two layers: an outer failure means the wait itself failed, an empty inner
    // value means the game still runs.
    if (!ended) {
        // waitpid fails only for a child that is no longer ours to see (reaped
        // elsewhere): it will never report an exit, so it counts as one.
        lost_ = true;
        child_.detach();
        return Exit{};
    }
    if (!*ended) return std::nullopt;
    return Exit{(*ended)->raw};
}

// Holds the mutex from the check through the reaping, so poll() cannot reap the child between the
// check and the signal. True means the signal was sent, even if the reaping then timed out.
bool GameProcess::kill() {
    std::lock_guard lock(mutex_);
    if (lost_ || child_.reaped()) return false;
    if (auto killed = child_.kill(); !killed) return false;
    // After a timeout the child stays ours and a later poll() can still collect it. After another
    // error its status is out of reach, so it is marked lost.
    if (auto reaped = child_.wait({}, KILL_REAP_LIMIT); !reaped) {
        if (const auto* pe = reaped.error().get_if<shared::process::ProcessError>();
            !pe || pe->kind != shared::process::ProcessError::Kind::TimedOut) {
            lost_ = true;
            child_.detach();
        }
    }
    return true;
}

void child_watcher(const panel::Executor& executor, std::shared_ptr<GameProcess> game,
                   GuiHandle gui, bool hidden, std::shared_ptr<WatchSlot> slot) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    watch_step(std::move(timer), std::move(game), std::move(gui), hidden, std::move(slot));
}

// On Linux a raw status of 256 is a normal exit with code 1 and gives "1", while 9 is a death by
// SIGKILL and gives "-1".
std::string exit_code_text(int raw) {
    if (WIFEXITED(raw)) return std::to_string(static_cast<unsigned>(WEXITSTATUS(raw)));
    return "-1";
}

// The watcher co-owns the slot and may outlive the panel; the flag ends its chain at the next
// look.
LaunchState::~LaunchState() {
    if (!watcher) return;
    std::lock_guard lock(watcher->mutex);
    watcher->stopped = true;
}

void LaunchState::launch(const panel::Context& ctx, const CompleteVersionMetadata& metadata,
                         auth::AuthData auth_data, bool online) {
    auto child = launcher::launch::launch(
        metadata, ctx.config, auth_data, online,
        [this](const shared::version::extra_version_metadata::AuthBackend& backend) {
            return auth::base::get_auth_provider_at(backend, service_hosts);
        });
    if (!child) {
        launch_log()->error("Error launching Minecraft:\n{}", child.error().debug());
        status = LaunchStatus::failed();
        ctx.request_repaint();
        return;
    }
    auto game = std::make_shared<GameProcess>(std::move(*child));
    hidden_ = ctx.config.hide_launcher_after_launch;
    // Hidden only after the start succeeded, so a failed start leaves the window and its error in
    // view.
    if (hidden_ && ctx.gui) ctx.gui->send_command(ViewportCommand::visible(false));
    // A previous watcher has already ended; its slot is simply let go.
    watcher = std::make_shared<WatchSlot>();
    child_watcher(ctx.executor, game, ctx.gui, hidden_, watcher);
    status = LaunchStatus::running(std::move(game));
}

void LaunchState::update(const panel::Context& ctx) {
    if (!watcher) return;
    std::optional<GameProcess::Exit> exit;
    {
        std::lock_guard lock(watcher->mutex);
        exit = watcher->exit;
    }
    if (!exit) return;
    // Dropping the slot makes each run's end count once; later calls return at the first check.
    watcher.reset();
    // A killed game has a non-zero raw status and shows as exited with "-1". Zero and a missing
    // status both go on to idle.
    if (exit->raw && *exit->raw != 0) {
        status = LaunchStatus::exited(exit_code_text(*exit->raw));
        return;
    }
    status = LaunchStatus::idle();
    if (ctx.config.hide_launcher_after_launch && ctx.gui)
        ctx.gui->send_command(ViewportCommand::close());
}

LaunchState::FrameIntents LaunchState::apply_intents(const panel::Context&) {
    // The exchange empties the intents, so one click acts once. A kill leaves the status at
    // Running until update() collects the exit.
    const Intents asked = std::exchange(intents, {});
    // The watcher sees the cached exit at its next look.
    if (asked.kill && status.kind == LaunchStatus::Kind::Running && status.child)
        status.child->kill();
    return {.launch = asked.launch, .open_logs = asked.open_logs};
}

}  // namespace launcher::app::launch_state
