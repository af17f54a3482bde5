// Cross-process locks of shared files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "shared/base/error.hpp"
#include "shared/base/file_io.hpp"

namespace shared::files {

// An exclusive advisory lock (flock) on a lock file: one holder at a time, whether
// the others are threads of this process or other processes. Held until the value
// goes away; the lock file itself stays.
class FileLock {
  public:
    // Opens `path` (created with mode 0644 less the umask when missing; a link there
    // is refused, never followed) and takes the lock. While someone else holds it,
    // `on_wait` is called once and the lock is tried again after short cancellable
    // pauses; a stop request ends the wait with shared::cancelled(). Other failures
    // are IoErrors that name the path.
    [[nodiscard]] static Result<FileLock> acquire(const std::filesystem::path& path,
                                                  const std::stop_token& stop,
                                                  const std::function<void()>& on_wait = {});

    // The same lock, waiting at most `wait` (not at all by default; `on_wait` is called
    // once when it does wait): none while someone else still holds it then.
    [[nodiscard]] static Result<std::optional<FileLock>> try_acquire(
        const std::filesystem::path& path, std::chrono::milliseconds wait = {},
        const std::function<void()>& on_wait = {});

    // True when someone else held the lock first, so this one had to wait for it.
    bool waited() const { return waited_; }

  private:
    FileLock(Fd fd, bool waited) : fd_(std::move(fd)), waited_(waited) {}

    Fd fd_;  // closing it releases the lock
    bool waited_ = false;
};

}  // namespace shared::files
