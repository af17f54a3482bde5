// The temporary file of one download and its way into place. Internal to the
// downloader.
//
// The body goes into "<target>.tmp", hashed on the way; the target is replaced
// only once the body is complete and matches its digest. The temporary file is
// held under an exclusive lock, so two transfers of one target (in other runs or
// processes) never write one file: the second writes a one-off name beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "shared/adaptive_download/errors.hpp"
#include "shared/error.hpp"
#include "shared/files.hpp"
#include "shared/hashing.hpp"

namespace shared::adaptive_download::detail {

class TempTarget {
  public:
    explicit TempTarget(const files::DownloadEntry& entry);
    // Abandons an unfinished file.
    ~TempTarget();
    TempTarget(const TempTarget&) = delete;
    TempTarget& operator=(const TempTarget&) = delete;

    // Creates the target's parent directories and the temporary file.
    Status open();
    Status write(std::string_view chunk);
    // Checks the digest and moves the file into place, replacing a file or a
    // directory; on a mismatch the target is left as it was.
    Status commit();
    // After a failure: the usual temporary file stays for the next attempt to
    // truncate; a one-off name is never reused, so it goes.
    void abandon();

  private:
    Status open_unique();
    bool still_named(int fd) const;

    std::filesystem::path path_;
    std::optional<std::string> hash_;
    files::HashAlgo algo_;
    std::filesystem::path tmp_;
    int fd_ = -1;
    bool unique_ = false;
    std::optional<files::Hasher> hasher_;
};

}  // namespace shared::adaptive_download::detail
