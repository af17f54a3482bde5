// The temporary file of one download and its way into place. Internal to the
// downloader.
//
// The body goes into "<target>.tmp", hashed on the way; the target is replaced
// only once the body is complete and matches its digest. The temporary file is
// held under an exclusive lock, so two transfers of one target (in other runs or
// processes) never write one file: the second writes a one-off name beside it.
// Whatever else stands at the usual name (a link, a hard-linked file, a FIFO) is
// never opened through, truncated or waited on: a one-off name is used instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "shared/adaptive_download/errors.hpp"
#include "shared/base/error.hpp"
#include "shared/base/file_io.hpp"
#include "shared/files/files.hpp"
#include "shared/files/hashing.hpp"

namespace shared::adaptive_download::detail {

class TempTarget {
  public:
    // `unique_only`: the usual temporary name is another target of the same run.
    explicit TempTarget(const files::DownloadEntry& entry, bool unique_only = false);
    // Abandons an unfinished file.
    ~TempTarget();
    TempTarget(const TempTarget&) = delete;
    TempTarget& operator=(const TempTarget&) = delete;

    // Creates the target's parent directories and the temporary file.
    Status open();
    Status write(std::string_view chunk);
    // Checks the size and digest and moves the file into place, replacing a file
    // or an empty directory (a non-empty one is refused); on a mismatch the target
    // is left as it was.
    Status commit();
    // After a failure: the temporary file goes.
    void abandon();

  private:
    int open_creating_parents(int flags, std::error_code& dir_error) const;
    Status open_unique();
    std::filesystem::file_type target_kind() const;
    Status check_target(std::filesystem::file_type kind) const;
    // The temporary name still holds the file that was opened.
    bool still_named() const;

    std::filesystem::path path_;
    std::optional<std::string> hash_;
    files::HashAlgo algo_;
    std::optional<std::uint64_t> size_;
    bool unique_only_;
    std::uint64_t written_ = 0;
    std::filesystem::path tmp_;
    files::Fd fd_;
    dev_t dev_ = 0;  // the identity of the opened file
    ino_t ino_ = 0;
    bool unique_ = false;
    std::optional<files::Hasher> hasher_;
};

}  // namespace shared::adaptive_download::detail
