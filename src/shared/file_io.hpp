// File-descriptor reads and writes with their errors in one category, whole-file
// reads, and whole-file writes that never leave half a file behind.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include "shared/error.hpp"

namespace shared::files {

// An owned descriptor, closed when dropped.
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

  private:
    int fd_ = -1;
};

// errno as an error code. Every descriptor-level failure uses this one category, so
// codes compare alike wherever they were made.
[[nodiscard]] std::error_code last_os_error();
[[nodiscard]] std::error_code os_error(int err);

// One read(2) of at most `size` bytes, repeated on EINTR; 0 at the end of the file.
[[nodiscard]] Result<std::size_t> read_some(int fd, char* buffer, std::size_t size);
// All of `data`, through short writes and EINTR; a write that makes no progress is EIO.
[[nodiscard]] Status write_all(int fd, std::string_view data);

// The whole content of a file; an IoError (not found, is a directory, ...) otherwise.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

// Writes `content` to a fresh temporary file in the same directory, flushes it to
// disk and renames it over `path`. The new file gets `mode` (0666: as any new file) less the
// umask. On failure `path` keeps its previous content and the temporary file is removed.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                                       unsigned mode = 0666);

}  // namespace shared::files
