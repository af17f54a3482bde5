/*
 * Takes an exclusive flock on a file, created if absent, and hands the open descriptor to the
 * returned lock object.
 */
#include "shared/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>

#include "shared/cancel.hpp"

namespace shared::files {

namespace {

// flock has no wait that a stop request can end, so a held lock is polled.
constexpr std::chrono::milliseconds LOCK_POLL{50};

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, const std::stop_token& stop,
                                   const std::function<void()>& on_wait) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return fail(errno_error(errno, "Failed to open " + path.string()));
    bool waited = false;
    // A free lock is taken without looking at `stop`.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            return fail(errno_error(errno, "Failed to lock " + path.string()));
        // Called at most once, before the first sleep, however long the wait lasts.
        if (!waited && on_wait) on_wait();
        waited = true;
        if (!sleep_for(stop, LOCK_POLL)) return fail(cancelled());
    }
    return FileLock(std::move(fd), waited);
}

}  // namespace shared::files
