/*
 * Locks a file in the data directory and turns a lock still held after the wait into an error
 * naming the launcher.
 */
#include "launcher/run_lock.hpp"

#include <fmt/format.h>

#include "launcher/config/build_config.hpp"
#include "shared/logs.hpp"

namespace launcher::utils {

std::string error_display(const RunLockError&) {
    return fmt::format("{} is already running", config::build_config::LAUNCHER_NAME);
}
std::string error_debug(const RunLockError& e) {
    return error_display(e);
}

shared::Result<shared::files::FileLock> lock_run(const std::filesystem::path& data_dir,
                                                 std::chrono::milliseconds wait) {
    auto lock = TRY(shared::files::FileLock::try_acquire(data_dir / RUN_LOCK_FILE, wait, [] {
        shared::logs::get("launcher::utils")
            ->info("Waiting for the launcher that started this one to end");
    }));
    // TRY has already passed on failures of the locking itself; empty here means another run still
    // held the lock when `wait` ran out.
    if (!lock) return shared::fail(shared::Error(RunLockError{}));
    return std::move(*lock);
}

}  // namespace launcher::utils
