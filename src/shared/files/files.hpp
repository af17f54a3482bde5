// Which files must exist with which content, and the machinery that checks them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/json_fwd.hpp"
#include "shared/files/file_entries.hpp"
#include "shared/files/hashing.hpp"
#include "shared/progress.hpp"

namespace shared::files {

// The text by which two paths name one file on the target's volumes: the lexically
// normal form with letter case folded, as macOS's case-insensitive default compares.
[[nodiscard]] std::string file_key(const std::filesystem::path& path);

enum class CheckDownloadErrorKind { HashMissing };
struct CheckDownloadError {
    CheckDownloadErrorKind kind;
    std::filesystem::path path;
};
std::string error_display(const CheckDownloadError& e);
std::string error_debug(const CheckDownloadError& e);

// ---- Hashing and checking ----------------------------------------------------
//
// These block the calling thread; the file reads run on the blocking pool. I/O errors
// come back unwrapped; a stopped `stop` token gives the cancellation error
// (`shared::is_cancelled`).

// The digest of a file's content as lower-case hexadecimal text.
[[nodiscard]] Result<std::string> hash_file_algo(const std::filesystem::path& path, HashAlgo algo,
                                                 std::stop_token stop = {});
// The digest of the whole content of the file open at `fd`, read by offset from its
// start (the descriptor's position is not moved), for a file that is then used
// through the same descriptor.
[[nodiscard]] Result<std::string> hash_fd(int fd, HashAlgo algo, std::stop_token stop = {});
// hash_file_algo with SHA-1.
[[nodiscard]] Result<std::string> hash_file(const std::filesystem::path& path,
                                            std::stop_token stop = {});

// The digests of the files in the order of `paths`, one file per logical CPU at a time;
// the bar gets the number of files, one step per file and a finish. The first failure
// ends the call.
[[nodiscard]] Result<std::vector<std::string>> hash_files_algo(
    std::vector<std::filesystem::path> paths, HashAlgo algo, const progress::CounterHandle& bar,
    std::stop_token stop = {});
[[nodiscard]] Result<std::vector<std::string>> hash_files(std::vector<std::filesystem::path> paths,
                                                          const progress::CounterHandle& bar,
                                                          std::stop_token stop = {});

// The entries whose files must be fetched: no regular file at `path`, or a `hash` that
// differs byte for byte from the file's digest (never asked of a `trust_present`
// entry). One entry per file (the later of two entries whose paths have one file_key
// wins), each with the `hash`, `algo` and `size` of its check entry.
// Present files with a hash are hashed one algorithm after the other, each run
// reported to `bar`; the bar is not touched when nothing needs hashing.
[[nodiscard]] Result<std::vector<DownloadEntry>> get_download_entries(
    std::vector<CheckEntry> entries, const progress::CounterHandle& bar, std::stop_token stop = {});

// Which of `paths` (native path texts) name a regular file, links followed, as one
// test of each would say; a failed test counts as "no". Blocking.
[[nodiscard]] std::vector<char> present_files(const std::vector<std::string_view>& paths);

// Removes a regular file, or a directory with everything in it; anything else (nothing
// there included) is left alone. A link is removed itself, never what it points to.
[[nodiscard]] Status remove_file_or_dir(const std::filesystem::path& path);

// ---- Directory listings ----------------------------------------------------------
//
// Every file under `path`, depth first; a regular file gives itself, a missing path
// (or anything that is neither file nor directory) an empty list. Links to regular
// files are listed under their own path; linked directories are not entered, so a
// walk stays inside its tree and cannot loop. Blocking.
[[nodiscard]] Result<std::vector<std::filesystem::path>> get_files_in_dir(
    const std::filesystem::path& path);
// The same, skipping every entry (file or whole directory) whose path is in `ignore`;
// the starting path itself is never compared.
[[nodiscard]] Result<std::vector<std::filesystem::path>> get_files_ignore_paths(
    const std::filesystem::path& path, const std::set<std::filesystem::path>& ignore);

}  // namespace shared::files
