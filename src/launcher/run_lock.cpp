#include "launcher/run_lock.hpp"

#include <fmt/format.h>

#include "launcher/config/build_config.hpp"
#include "shared/cancel.hpp"
#include "shared/logs.hpp"

namespace launcher::utils {

namespace {

// flock cannot wait with a limit, so a held lock is polled.
constexpr std::chrono::milliseconds POLL{50};

}  // namespace

std::string error_display(const RunLockError&) {
    return fmt::format("{} is already running", config::build_config::LAUNCHER_NAME);
}
std::string error_debug(const RunLockError& e) {
    return error_display(e);
}

shared::Result<shared::files::FileLock> lock_run(const std::filesystem::path& data_dir,
                                                 std::chrono::milliseconds wait) {
    const std::filesystem::path path = data_dir / RUN_LOCK_FILE;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool said = false;
    while (true) {
        auto lock = TRY(shared::files::FileLock::try_acquire(path));
        if (lock) return std::move(*lock);
        if (std::chrono::steady_clock::now() >= deadline)
            return shared::fail(shared::Error(RunLockError{}));
        if (!said)
            shared::logs::get("launcher::utils")
                ->info("Waiting for the launcher that started this one to end");
        said = true;
        shared::sleep_for({}, POLL);
    }
}

}  // namespace launcher::utils
