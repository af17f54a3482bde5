#include "shared/base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>

#include "shared/base/cancel.hpp"

namespace shared::files {

namespace {

// flock has no wait that a stop request can end, so a held lock is polled.
constexpr std::chrono::milliseconds LOCK_POLL{50};

// Close-on-exec, so a child (the game, an installer) never keeps the lock after us.
Result<Fd> open_lock_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return fail(errno_error(errno, "Failed to open " + path.string()));
    return fd;
}

// True once the lock is ours, false while someone else holds it.
Result<bool> try_lock(const Fd& fd, const std::filesystem::path& path) {
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            return fail(errno_error(errno, "Failed to lock " + path.string()));
        return false;
    }
    return true;
}

}  // namespace

Result<std::optional<FileLock>> FileLock::take(
    const std::filesystem::path& path, const std::stop_token& stop,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<void()>& on_wait) {
    Fd fd = TRY(open_lock_file(path));
    bool waited = false;
    while (!TRY(try_lock(fd, path))) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
        if (!waited && on_wait) on_wait();
        waited = true;
        if (!sleep_for(stop, LOCK_POLL)) return fail(cancelled());
    }
    return FileLock(std::move(fd), waited);
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, const std::stop_token& stop,
                                   const std::function<void()>& on_wait) {
    // Without a deadline only a lock (or an error) comes back.
    std::optional<FileLock> lock = TRY(take(path, stop, std::nullopt, on_wait));
    return std::move(*lock);
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path,
                                                      std::chrono::milliseconds wait,
                                                      const std::function<void()>& on_wait) {
    return take(path, {}, std::chrono::steady_clock::now() + wait, on_wait);
}

}  // namespace shared::files
