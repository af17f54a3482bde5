#include "shared/adaptive_download/temp_target.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "shared/paths/paths.hpp"

namespace shared::adaptive_download::detail {

namespace fs = std::filesystem;

namespace {

std::string os_text(int err) {
    return errno_code(err).message();
}

// The most one write(2) takes. The page cache sizes its blocks by the write, and a
// larger block than this makes the kernel compact memory to find one whenever memory
// is fragmented, which costs more than the extra calls.
constexpr std::size_t MAX_WRITE = 64 * 1024;

Error create_error(const fs::path& tmp, int err) {
    return Error::format("Failed to create temp file {}: {}", quoted(tmp), os_text(err));
}

}  // namespace

TempTarget::TempTarget(const files::DownloadEntry& entry, bool unique_only)
    : path_(entry.path),
      hash_(entry.hash),
      algo_(entry.algo),
      size_(entry.size),
      unique_only_(unique_only) {}

TempTarget::~TempTarget() {
    abandon();
}

// Creates the parent directories only when the open says they are missing: most
// files of a sync share directories that exist already.
// A failure to create them is given in `dir_error`.
int TempTarget::open_creating_parents(int flags, std::error_code& dir_error) const {
    int fd = ::open(tmp_.c_str(), flags, 0666);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    const int err = errno;
    const fs::path parent = path_.parent_path();
    if (parent.empty()) {
        errno = err;
        return fd;
    }
    // Many downloads share a parent: the creation must not lose a race to another one.
    if ((dir_error = paths::create_dir_all(parent))) return -1;
    return ::open(tmp_.c_str(), flags, 0666);
}

Status TempTarget::open() {
    if (hash_) hasher_.emplace(algo_);
    if (unique_only_) return open_unique();
    tmp_ = path_;
    tmp_ += ".tmp";
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Never through a link, never waiting on a FIFO: what is not a plain file of
        // ours at this name is left alone, and the body goes to a one-off name.
        std::error_code dir_error;
        files::Fd file(open_creating_parents(
            O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, dir_error));
        const int fd = file.get();
        if (dir_error) return fail(io_error(dir_error));
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP || err == ENXIO || err == EWOULDBLOCK) return open_unique();
            return fail(create_error(tmp_, err));
        }
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (!locked && errno == EWOULDBLOCK) return open_unique();
        // Taken once the lock is held (or known to be missing): what the file is, its
        // size and its identity for every later check.
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(create_error(tmp_, errno));
        // A second link would let the truncation and the writes reach another file.
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return open_unique();
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        // Its holder renamed it into place meanwhile: this inode is a target now. A
        // file system without locks goes on unlocked.
        if (locked && !still_named()) continue;
        // An empty file (the usual case: just created) is left as it is. On ext4 a
        // truncation to zero marks the file for writeback when it is closed, which
        // would make every download wait for the disk.
        if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) return fail(create_error(tmp_, errno));
        fd_ = std::move(file);
        return {};
    }
    return open_unique();
}

fs::file_type TempTarget::target_kind() const {
    std::error_code ec;
    return fs::symlink_status(path_, ec).type();
}

Status TempTarget::check_target(fs::file_type kind) const {
    if (kind != fs::file_type::directory) return {};
    std::error_code ec;
    if (fs::is_empty(path_, ec) || ec) return {};
    return fail("Refusing to replace the non-empty directory {} with a downloaded file",
                quoted(path_));
}

bool TempTarget::still_named() const {
    struct stat by_name {};
    return ::lstat(tmp_.c_str(), &by_name) == 0 && by_name.st_dev == dev_ && by_name.st_ino == ino_;
}

Status TempTarget::open_unique() {
    static std::atomic<std::uint64_t> counter{0};
    tmp_ = path_;
    tmp_ += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    std::error_code dir_error;
    files::Fd fd(
        open_creating_parents(O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, dir_error));
    if (dir_error) return fail(io_error(dir_error));
    if (fd.get() < 0) return fail(create_error(tmp_, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(create_error(tmp_, errno));
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    fd_ = std::move(fd);
    unique_ = true;
    return {};
}

Status TempTarget::write(std::string_view chunk) {
    if (hasher_) hasher_->update(chunk);
    written_ += chunk.size();
    while (!chunk.empty()) {
        const std::size_t piece = std::min(chunk.size(), MAX_WRITE);
        ssize_t n = ::write(fd_.get(), chunk.data(), piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error(errno_code(errno)));
        }
        if (n == 0)
            return fail(io_error(std::make_error_code(std::errc::io_error),
                                 "failed to write whole buffer"));
        chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status TempTarget::commit() {
    // One look at the name answers both whether the file is still there and
    // whether it is still the one written and hashed.
    struct stat st {};
    bool named = ::lstat(tmp_.c_str(), &st) == 0;
    const bool ours = named && !S_ISLNK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
    if (named && S_ISLNK(st.st_mode)) named = ::stat(tmp_.c_str(), &st) == 0;
    if (!named) return fail("Temporary file {} does not exist after creation", quoted(tmp_));
    if (size_ && written_ != *size_) return fail(SizeMismatch{path_, *size_, written_});
    if (hasher_) {
        std::string computed = hasher_->hex_digest();
        hasher_.reset();
        if (computed != *hash_) return fail(HashMismatch{path_, *hash_, std::move(computed)});
    }
    // Only the very file that was written and hashed goes into place.
    if (!ours) return fail("Temporary file {} was replaced while it was written", quoted(tmp_));
    // A file or a link is replaced by the rename itself, atomically. The target is
    // looked at only when the rename fails: an empty directory there must go first,
    // and a full one is never removed for a download.
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        const fs::file_type kind = target_kind();
        if (kind != fs::file_type::directory)
            return fail("Failed to rename {} to {}: {}", quoted(tmp_), quoted(path_), os_text(err));
        TRY(check_target(kind));
        if (::rmdir(path_.c_str()) != 0) return fail(io_error(errno_code(errno)));
        if (::rename(tmp_.c_str(), path_.c_str()) != 0)
            return fail("Failed to rename {} to {}: {}", quoted(tmp_), quoted(path_),
                        os_text(errno));
    }
    // The lock is held until the file is in place, so no other run can truncate
    // it between the last write and the rename.
    const std::error_code closed = fd_.close();
    unique_ = false;
    if (closed && closed != std::errc::interrupted) {
        // A network file system may report a lost write only now: the file in place
        // cannot be trusted, and the next check fetches it again.
        ::unlink(path_.c_str());
        return fail(io_error(closed));
    }
    return {};
}

void TempTarget::abandon() {
    // A file of ours that failed (a cut body, a wrong digest or size) goes, so a
    // large partial file never stays behind; only while the name is still ours.
    if (fd_.get() >= 0 && still_named()) ::unlink(tmp_.c_str());
    fd_.reset();
    unique_ = false;
}

}  // namespace shared::adaptive_download::detail
