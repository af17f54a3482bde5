// File-system helpers of the instance store: moves that never replace, removal that
// never follows a link, and directory names as text.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/version/instance_log.hpp"
#include "launcher/version/instance_storage.hpp"

namespace launcher::version::instance_storage {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Removes what lies inside the open directory `dir`; the first failure is kept, and
// the rest is still tried.
std::error_code remove_contents(int dir) {
    std::vector<std::string> names;
    {
        const int listing = ::dup(dir);
        if (listing < 0) return last_error();
        DIR* d = ::fdopendir(listing);
        if (d == nullptr) {
            std::error_code ec = last_error();
            ::close(listing);
            return ec;
        }
        while (const dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(d);
    }
    std::error_code first;
    auto keep = [&](std::error_code ec) {
        if (ec && !first) first = ec;
    };
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) keep(last_error());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a directory swapped for a link meanwhile is not entered.
            const int sub =
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                keep(last_error());
                continue;
            }
            keep(remove_contents(sub));
            ::close(sub);
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) keep(last_error());
        } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            keep(last_error());
        }
    }
    return first;
}

}  // namespace

std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The sequence length and the range of its second byte.
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        std::size_t j = i + 1;
        bool ok = need > 0;
        for (std::size_t k = 0; ok && k < need; ++k, ++j) {
            const unsigned char first_lo = k == 0 ? lo : 0x80, first_hi = k == 0 ? hi : 0xBF;
            ok = j < s.size() && byte(j) >= first_lo && byte(j) <= first_hi;
            if (!ok) break;
        }
        if (ok) {
            out.append(s.substr(i, need + 1));
            i += need + 1;
        } else {
            // The maximal invalid prefix becomes one replacement character.
            out += REPLACEMENT;
            i = std::max(j, i + 1);
        }
    }
    return out;
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
#if defined(__APPLE__)
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) != 0) return last_error();
    return {};
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    // A file system without the flag: look first (a small window, but never a
    // replacement of what was there when we looked).
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
#endif
}

shared::Status remove_tree_no_follow(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return shared::fail(shared::io_error(last_error()));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return shared::fail(shared::io_error(last_error()));
        return {};
    }
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return shared::fail(shared::io_error(last_error()));
    const std::error_code inside = remove_contents(dir);
    ::close(dir);
    if (inside) return shared::fail(shared::io_error(inside));
    if (::rmdir(path.c_str()) != 0) return shared::fail(shared::io_error(last_error()));
    return {};
}

}  // namespace launcher::version::instance_storage
