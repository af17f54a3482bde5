// The C library's open, openat, pread and rename, defined again in the test binary so
// that the calls on one watched file count. The binary's definitions come before the
// shared libraries', so every caller in the process (ours, libstdc++, GLib) reaches
// them; each hands over to the next definition (a sanitizer's, then the C library's).
#undef _FORTIFY_SOURCE
#include "support/file_use.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

std::atomic<bool> active{false};
std::atomic<dev_t> watched_dev{0};
std::atomic<ino_t> watched_ino{0};

std::atomic<int> open_count{0};
std::atomic<int> pass_count{0};
std::atomic<int> rename_count{0};
std::mutex path_mutex;
std::string watched_path;

bool is_watched(int fd) {
    if (fd < 0 || !active.load()) return false;
    const int saved = errno;
    struct stat st {};
    const bool same =
        ::fstat(fd, &st) == 0 && st.st_dev == watched_dev.load() && st.st_ino == watched_ino.load();
    errno = saved;
    return same;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_argument(int flags, va_list args) {
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(args, mode_t);
    return 0;
}

int counted_open(int fd) {
    if (is_watched(fd)) ++open_count;
    return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return counted_open(real(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return counted_open(real(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return counted_open(real(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    return counted_open(real(dir, path, flags, mode));
}

ssize_t pread(int fd, void* buffer, size_t size, off_t at) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (at == 0 && is_watched(fd)) ++pass_count;
    return real(fd, buffer, size, at);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t at) {
    static const auto real = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
    if (at == 0 && is_watched(fd)) ++pass_count;
    return real(fd, buffer, size, at);
}

int rename(const char* from, const char* to) noexcept {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    const int result = real(from, to);
    if (result == 0 && active.load()) {
        const int saved = errno;
        std::lock_guard lock(path_mutex);
        if (std::filesystem::path(to).lexically_normal() == watched_path) {
            ++rename_count;
            // The watched file left its path and may be gone: a file made later may get
            // its inode number, so inodes no longer tell.
            watched_ino = 0;
        }
        errno = saved;
    }
    return result;
}

}  // extern "C"

namespace test_support {

FileUse::FileUse(const std::filesystem::path& file)
    : file_(std::filesystem::absolute(file).lexically_normal()) {
    {
        std::lock_guard lock(path_mutex);
        watched_path = file_.string();
    }
    reset();
}

FileUse::~FileUse() {
    active = false;
}

void FileUse::reset() {
    active = false;
    struct stat st {};
    if (::stat(file_.c_str(), &st) == 0) {
        watched_dev = st.st_dev;
        watched_ino = st.st_ino;
    } else {
        watched_dev = 0;
        watched_ino = 0;
    }
    open_count = 0;
    pass_count = 0;
    rename_count = 0;
    active = true;
}

int FileUse::opens() const {
    return open_count.load();
}
int FileUse::passes() const {
    return pass_count.load();
}
int FileUse::renames_onto() const {
    return rename_count.load();
}

}  // namespace test_support
