// Moves and removals of whole trees that a planted link cannot redirect.
#pragma once

#include <filesystem>
#include <system_error>

#include "shared/base/error.hpp"

namespace shared::files {

// Renames `from` to `to` (one rename(2), so both must be on one volume) only when
// nothing is at `to`: an existing file, directory or link there is never replaced,
// and the result is then std::errc::file_exists. A file system without an atomic
// no-replace rename is looked at first, leaving a small window but never replacing
// what was there when it looked. Other failures carry their errno.
[[nodiscard]] std::error_code rename_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to);

// Swaps what `a` and `b` name (files, directories or links; both must exist, on one
// volume) in one step, so each path names one of them at every instant. Where the
// system or the file system has no such step, the result is one for which
// is_exchange_unsupported holds and nothing was moved; other failures carry their errno.
[[nodiscard]] std::error_code exchange_paths(const std::filesystem::path& a,
                                             const std::filesystem::path& b);
// Whether exchange_paths failed only for want of an atomic exchange there (or across
// volumes), so a caller may fall back to renames of its own.
[[nodiscard]] bool is_exchange_unsupported(std::error_code ec);

// Removes `path` and everything below it without following any symbolic link: a
// link is removed itself, never what it points to, also when a directory is swapped
// for a link during the walk. Nothing at `path` is no error. When something cannot
// be removed the rest is still tried, and the first failure is returned.
[[nodiscard]] Status remove_tree_no_follow(const std::filesystem::path& path);

// Makes sure `dir` is the user's own: created with mode 0700 (its parents as
// paths::create_dir_all makes them) when missing, otherwise a real directory, not a
// link, owned by the effective user and writable by nobody else. Anything else is an
// error naming the path, so a directory planted in a shared place is never used.
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& dir);

}  // namespace shared::files
