/*
 * Wraps the POSIX calls for reading and writing files and reports their failures as errors built
 * from errno. The whole-file readers open a descriptor and hand it to read_to_end, which loops
 * over read_some until that returns 0. Both ways of replacing a file start from create_unique,
 * which makes a temporary sibling, and end in a rename; write_file_atomic fills and flushes the
 * file before that step. An atomic counter is the only shared state.
 */
#include "shared/base/file_io.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shared::files {

// Must run right after the failing call, before a close or unlink can overwrite errno.
std::error_code last_os_error() {
    return errno_code(errno);
}

Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(io_error(last_os_error()));
    }
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(io_error(last_os_error()));
        // Zero bytes for a non-empty request sets no errno and could repeat forever, so the code
        // is made here.
        if (n == 0) return fail(io_error(std::make_error_code(std::errc::io_error)));
        // If 4096 of 10000 bytes were taken, the next write starts at the remaining 5904.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// The pid in a temporary name separates processes; this number separates calls within one, from
// any thread.
std::atomic<unsigned> counter{0};

// A new file beside `path` that nobody else can be using; the process's umask
// applies to `mode` as for any other file. Invalid with errno set on failure.
Fd create_unique(const std::filesystem::path& path, std::string& name, unsigned mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = fmt::format("{}.{}-{}.tmp", path.string(), ::getpid(), counter.fetch_add(1));
        Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
        // Only a taken name earns another try, with the next number. Moving or dropping an Fd that
        // holds -1 makes no system call, so errno survives for the caller.
        if (fd.get() >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return Fd();
}

// Sizes up to this are taken from the file before reading it; a larger file still
// reads whole, growing as it comes.
constexpr off_t PRESIZE_LIMIT = 64 << 20;
}  // namespace

Result<std::string> read_to_end(int fd) {
    std::string text;
    // Sized once where the file tells its size: grown by doubling, the text is copied
    // at each step and touches about twice its size in fresh memory.
    struct stat st {};
    // Only a hint: when fstat fails or the size is 0, as for many files in /proc, the loop below
    // still reads to the end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        text.reserve(static_cast<std::size_t>(std::min(st.st_size, PRESIZE_LIMIT)));
    char buffer[64 * 1024];
    for (;;) {
        const std::size_t got = TRY(read_some(fd, buffer, sizeof buffer));
        if (got == 0) break;
        text.append(buffer, got);
    }
    return text;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(io_error(last_os_error()));
    return read_to_end(fd.get());
}

Result<Fd> open_regular_file(const std::filesystem::path& path) {
    const auto not_regular = [&] {
        return fail(io_error(std::make_error_code(std::errc::invalid_argument),
                             fmt::format("{} is not a regular file", path.string())));
    };
    // O_NOFOLLOW makes a link in the last component fail with ELOOP, O_NONBLOCK keeps a FIFO
    // without a writer from blocking, and O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP) return not_regular();
        return fail(io_error(last_os_error()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(io_error(last_os_error()));
    if (S_ISDIR(st.st_mode)) return fail(io_error(std::make_error_code(std::errc::is_a_directory)));
    if (!S_ISREG(st.st_mode)) return not_regular();
    return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
    const Fd fd = TRY(open_regular_file(path));
    return read_to_end(fd.get());
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         unsigned mode) {
    std::string tmpl;
    Fd fd = create_unique(path, tmpl, mode);
    if (fd.get() < 0) return fail(io_error(last_os_error()));
    // For failures while the descriptor is still open. The caller builds the Error first, so close
    // and unlink cannot change the errno it carries.
    auto cleanup = [&](Error e) {
        fd.reset();
        ::unlink(tmpl.c_str());
        return fail(std::move(e));
    };
    if (auto written = write_all(fd.get(), content); !written)
        return cleanup(std::move(written).error());
    // Flushed before the rename, or a crash could leave `path` naming a file whose data never
    // reached the disk.
    if (::fsync(fd.get()) != 0) return cleanup(io_error(last_os_error()));
    // close can still report a delayed write error, so it is checked before the old file is
    // replaced.
    if (const std::error_code ec = fd.close()) {
        ::unlink(tmpl.c_str());
        return fail(io_error(ec));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        std::error_code ec = last_os_error();
        ::unlink(tmpl.c_str());
        return fail(io_error(ec));
    }
    return {};
}

Result<Fd> create_replacing(const std::filesystem::path& path, unsigned mode) {
    std::string tmp;
    Fd fd = create_unique(path, tmp, mode);
    if (fd.get() < 0) return fail(io_error(last_os_error()));
    // The open descriptor follows the file through the rename. The name switches before any
    // content exists, so readers of `path` can see it empty or half written, unlike with
    // write_file_atomic.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::error_code ec = last_os_error();
        ::unlink(tmp.c_str());
        return fail(io_error(ec));
    }
    return fd;
}

Status write_private_file_atomic(const std::filesystem::path& path, std::string_view content) {
    unsigned mode = 0600;
    struct stat st {};
    // Masking can only remove bits: an old mode of 0400 gives 0400, while 0644 gives 0600. A link
    // or a missing file leaves 0600.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode &= st.st_mode;
    return write_file_atomic(path, content, mode);
}

}  // namespace shared::files
