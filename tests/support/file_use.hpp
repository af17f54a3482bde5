// How this process uses one file, counted in its own calls: opens of the file, passes
// of a digest over it (each starts with a pread at offset 0, as the hashing code reads
// by offset), and renames onto its path. The test binary defines open, openat, pread
// and rename, which count and hand over to the C library's. Unlike inotify, which
// merges an event into an equal one queued before it, every call counts.
#pragma once

#include <filesystem>

namespace test_support {

class FileUse {
  public:
    // Counts from now on, for the file at `file`: opens and passes of the inode it is now
    // until a rename replaces it, renames by its path. One FileUse at a time.
    explicit FileUse(const std::filesystem::path& file);
    ~FileUse();
    FileUse(const FileUse&) = delete;
    FileUse& operator=(const FileUse&) = delete;

    int opens() const;
    int passes() const;
    int renames_onto() const;
    // Starts again at zero, for the file as it is now (a rename replaced its inode).
    void reset();

  private:
    std::filesystem::path file_;
};

}  // namespace test_support
