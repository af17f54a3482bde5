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

// The one polling loop of both: until the lock on `fd` is ours (whether it had to wait for
// it), a stop request, or the deadline (when there is one) has passed, which gives none.
// The lock itself is made by the caller, so no optional of it is ever moved out of.
Result<std::optional<bool>> wait_for_lock(
    const Fd& fd, const std::filesystem::path& path, const std::stop_token& stop,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<void()>& on_wait) {
    bool waited = false;
    while (!TRY(try_lock(fd, path))) {
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return std::nullopt;
        if (!waited && on_wait) on_wait();
        waited = true;
        if (!sleep_for(stop, LOCK_POLL)) return fail(cancelled());
    }
    return waited;
}

}  // namespace

Result<FileLock> FileLock::acquire(const std::filesystem::path& path, const std::stop_token& stop,
                                   const std::function<void()>& on_wait) {
    Fd fd = TRY(open_lock_file(path));
    // Without a deadline only the lock (or an error) comes back.
    const std::optional<bool> waited = TRY(wait_for_lock(fd, path, stop, std::nullopt, on_wait));
    return FileLock(std::move(fd), waited.value_or(false));
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& path,
                                                      std::chrono::milliseconds wait,
                                                      const std::function<void()>& on_wait) {
    Fd fd = TRY(open_lock_file(path));
    const std::optional<bool> waited =
        TRY(wait_for_lock(fd, path, {}, std::chrono::steady_clock::now() + wait, on_wait));
    if (!waited) return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(std::move(fd), *waited));
}

}  // namespace shared::files
