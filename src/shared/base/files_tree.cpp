/*
 * Moves, swaps and deletes file system entries, and checks that a directory is private to the
 * user. Removal starts in remove_tree_no_follow, which deals with the top entry, and recurses in
 * remove_contents, which works on open directory descriptors instead of rebuilt paths and gets
 * each level's names from list_names. The two renames rely on one atomic kernel call, renamex_np
 * on macOS and renameat2 elsewhere; only the non-replacing one has a fallback here.
 */
#include "shared/base/files_tree.hpp"
#include "shared/base/target.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "shared/base/file_io.hpp"

namespace shared::files {

namespace fs = std::filesystem;

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The names in the open directory `dir`, without "." and "..".
std::error_code list_names(int dir, std::vector<std::string>& names) {
    // closedir will close the descriptor it was given, so a duplicate is handed over and `dir`
    // stays usable for the caller's fstatat and unlinkat. Both share one read position, so `dir`
    // stands at its end afterwards.
    Fd listing(::dup(dir));
    if (listing.get() < 0) return last_os_error();
    const std::unique_ptr<DIR, DirCloser> d(::fdopendir(listing.get()));
    if (!d) return last_os_error();
    listing.release();  // closedir closes it now
    while (const dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return {};
}

// Removes what lies inside the open directory `dir`; the first failure is kept, and
// the rest is still tried.
std::error_code remove_contents(int dir) {
    std::vector<std::string> names;
    // All names are collected first, so nothing is deleted while the directory stream is still
    // being read.
    if (std::error_code ec = list_names(dir, names)) return ec;
    std::error_code first;
    auto keep = [&](std::error_code ec) {
        if (ec && !first) first = ec;
    };
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished since the listing is already in the wanted state.
            if (errno != ENOENT) keep(last_os_error());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            {
                // O_NOFOLLOW: a directory swapped for a link meanwhile is not entered.
                const Fd sub(
                    ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.get() < 0) {
                    keep(last_os_error());
                    continue;
                }
                keep(remove_contents(sub.get()));
            }
            // If something inside could not be removed, this fails as well, typically with
            // ENOTEMPTY, but `keep` already holds the deeper cause.
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) keep(last_os_error());
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            keep(last_os_error());
        }
    }
    return first;
}

}  // namespace

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
#if VORN_TARGET_MACOS
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) return last_os_error();
    return {};
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These two mean that the flag or the call is not supported; any other errno, EEXIST included,
    // is the final answer.
    if (errno != EINVAL && errno != ENOSYS) return last_os_error();
    // A file system without the flag: look first (a small window, but never a
    // replacement of what was there when we looked).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
    if (::rename(from.c_str(), to.c_str()) != 0) return last_os_error();
    return {};
#endif
}

std::error_code exchange_paths(const fs::path& a, const fs::path& b) {
#if VORN_TARGET_MACOS
    if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) != 0) return last_os_error();
#else
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return last_os_error();
#endif
    return {};
}

bool is_exchange_unsupported(std::error_code ec) {
    using std::errc;
    // Comparing with std::errc matches by meaning, not by category. The last two are ENOTSUP and
    // EOPNOTSUPP, one number on Linux but two on macOS.
    for (const errc e :
         {errc::invalid_argument, errc::function_not_supported, errc::cross_device_link,
          errc::not_supported, errc::operation_not_supported})
        if (ec == e) return true;
    return false;
}

Status remove_tree_no_follow(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fail(io_error(last_os_error()));
    }
    // lstat describes a link itself, so links take this branch and are unlinked, even those that
    // point to directories.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return fail(io_error(last_os_error()));
        return {};
    }
    {
        const Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0) return fail(io_error(last_os_error()));
        // An error inside ends the call here, so the rmdir below runs only after the contents were
        // removed without one.
        if (const std::error_code inside = remove_contents(dir.get()))
            return fail(io_error(inside));
    }
    if (::rmdir(path.c_str()) != 0) return fail(io_error(last_os_error()));
    return {};
}

Status ensure_private_dir(const fs::path& dir) {
    // ENOENT means a parent is missing: parents get the default mode, and only the last directory
    // gets 0700. Results are not checked, since the directory may already exist or be made by
    // another process meanwhile; the open and the checks below decide.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        ::mkdir(dir.c_str(), 0700);
    }
    // Owner and mode are read through this one descriptor, so they describe the same directory
    // even if the path is renamed in between.
    const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return fail(errno_error(errno, fmt::format("Unusable directory {}", dir.string())));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(errno_error(errno, fmt::format("Unusable directory {}", dir.string())));
    if (st.st_uid != ::geteuid()) return fail("Directory {} belongs to another user", dir.string());
    // Only write bits count: 0755 passes, while 0775 & 0022 leaves 0020 and is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("Directory {} may be written by other users", dir.string());
    return {};
}

}  // namespace shared::files
