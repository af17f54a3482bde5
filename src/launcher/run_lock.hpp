// One launcher at a time: each run writes whole files from its own memory, so a
// second run beside it would undo the first one's changes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "shared/base/error.hpp"
#include "shared/base/file_lock.hpp"

namespace launcher::utils {

// The lock file in the data directory.
inline constexpr const char* RUN_LOCK_FILE = ".launcher.lock";
// Set by a self-update in the environment of the build it starts: that one waits for
// the old run, which ends right after, to let go of the lock.
inline constexpr const char* RESTART_ENV = "VORN_HUB_RESTARTED";
// How long a restarted launcher waits for the run that started it.
inline constexpr std::chrono::milliseconds RESTART_WAIT{60000};

struct RunLockError {
    enum class Kind { AlreadyRunning };
    Kind kind = Kind::AlreadyRunning;
};
std::string error_display(const RunLockError& e);
std::string error_debug(const RunLockError& e);

// Takes the lock of `data_dir` for as long as the value lives. While another run
// holds it, waits up to `wait` for it (not at all by default), then fails with
// RunLockError.
[[nodiscard]] shared::Result<shared::files::FileLock> lock_run(
    const std::filesystem::path& data_dir, std::chrono::milliseconds wait = {});

}  // namespace launcher::utils
