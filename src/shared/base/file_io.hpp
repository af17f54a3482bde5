// The file primitives every module stands on. Failures are IoErrors whose codes
// come from shared::errno_code, so they compare alike wherever they were made.
//
//   file_io.hpp     owned descriptors, reads and writes, whole-file reads, and
//                   whole-file writes that never leave half a file behind
//   files_tree.hpp  moves that never replace, removal that never follows a link
//   file_lock.hpp   cross-process locks of shared files
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "shared/base/error.hpp"

namespace shared::files {

// An owned descriptor, closed when dropped. Every descriptor the launcher opens is
// held in one of these from the moment it exists.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now and says whether close(2) failed, for a writer that must know its
    // data reached the file. The descriptor is gone either way.
    [[nodiscard]] std::error_code close() noexcept {
        if (::close(std::exchange(fd_, -1)) != 0) return errno_code(errno);
        return {};
    }

  private:
    int fd_ = -1;
};

// The current errno as an error code (shared::errno_code).
[[nodiscard]] std::error_code last_os_error();

// One read(2) of at most `size` bytes, repeated on EINTR; 0 at the end of the file.
[[nodiscard]] Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);
// Everything from the descriptor's position to the end of the file.
[[nodiscard]] Result<std::string> read_to_end(int fd);
// All of `data`, through short writes and EINTR; a write that makes no progress is EIO.
[[nodiscard]] Status write_all(int fd, std::string_view data);

// The whole content of a file; an IoError (not found, is a directory, ...) otherwise.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// read_whole_file for a file that must be a plain file of ours: a link is not
// followed and the open never waits (a FIFO, a device), and anything but a regular
// file is an IoError saying so (invalid_argument; is_a_directory for a directory).
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);
// The descriptor read_regular_file reads from, open read-only, for a file that is
// checked and then used through this one descriptor: whatever is renamed to `path`
// afterwards is not what it reads.
[[nodiscard]] Result<Fd> open_regular_file(const std::filesystem::path& path);

// Writes `content` to a fresh temporary file in the same directory, flushes it to
// disk and renames it over `path`. The new file gets `mode` (0666: as any new file) less the
// umask. On failure `path` keeps its previous content and the temporary file is removed.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                       unsigned mode = 0666);
// A new, empty file at `path` open for writing, made under a temporary name and
// renamed over whatever was there: an earlier file is replaced, never truncated, so a
// hard link to someone else's file leaves that file as it was. `mode` less the umask.
[[nodiscard]] Result<Fd> create_replacing(const std::filesystem::path& path, unsigned mode = 0666);

// write_file_atomic for a file that may hold a secret: mode 0600, and never wider than
// the regular file it replaces, so a mode the user narrowed stays narrow.
[[nodiscard]] Status write_private_file_atomic(const std::filesystem::path& path,
                                               std::string_view content);

}  // namespace shared::files
