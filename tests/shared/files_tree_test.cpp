// Moves that never replace and removals that never follow a link.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/base/files_tree.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using shared::files::exchange_paths;
using shared::files::is_exchange_unsupported;
using shared::files::remove_tree_no_follow;
using shared::files::rename_no_replace;
using test_support::read_file;
using test_support::write_file;

TEST(RemoveTreeNoFollow, RemovesWhateverIsThereButNothingALinkPointsTo) {
    test_support::TempDir dir;
    // Every case builds something at this one path, so each removal must clear it completely
    // before the next case can start.
    const fs::path root = dir.path() / "t";
    const fs::path outside = dir.path() / "outside";
    // The witness for every case: the links below lead to it or to its directory, and its content
    // is read again after each removal.
    write_file(outside / "keep.txt", "keep");
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // The first case makes nothing, which fixes that removing an absent path succeeds.
    const std::vector<Case> cases = {
        {"nothing there", [] {}},
        {"a file", [&] { write_file(root, "x"); }},
        {"a dangling link", [&] { fs::create_symlink(dir.path() / "missing", root); }},
        {"a link to a directory", [&] { fs::create_directory_symlink(outside, root); }},
        {"a nested tree",
         [&] {
             write_file(root / "a" / "b" / "c" / "d.txt", "x");
             write_file(root / "e.txt", "y");
             fs::create_directories(root / "empty");
         }},
        {"links inside the tree",
         [&] {
             fs::create_directories(root / "sub");
             fs::create_directory_symlink(outside, root / "sub" / "dir_link");
             fs::create_symlink(outside / "keep.txt", root / "file_link");
         }},
    };
    for (const Case& c : cases) {
        c.make();
        ASSERT_TRUE(remove_tree_no_follow(root)) << c.what;
        // The status of the path itself, not of what it leads to: a dangling link left behind
        // would be reported as a link here, while fs::exists would call it absent.
        EXPECT_EQ(fs::symlink_status(root).type(), fs::file_type::not_found) << c.what;
        EXPECT_EQ(read_file(outside / "keep.txt"), "keep") << c.what;
    }
}

TEST(RenameNoReplace, MovesOnlyWhenNothingIsAtTheTarget) {
    test_support::TempDir dir;
    const fs::path from = dir.path() / "from";
    write_file(from / "f.txt", "moved");

    // Whatever stands at the target stays, and the answer is file_exists.
    write_file(dir.path() / "file", "old");
    // An ordinary POSIX rename may put a directory in place of an empty one, so this target shows
    // that even an empty directory is not replaced.
    fs::create_directories(dir.path() / "empty_dir");
    // A check that follows links would take this path for free, although the link occupies it.
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
    for (const char* taken : {"file", "empty_dir", "dangling"}) {
        EXPECT_EQ(rename_no_replace(from, dir.path() / taken), std::errc::file_exists) << taken;
        // A refused move must leave the source whole, which also lets the next target reuse it.
        EXPECT_EQ(read_file(from / "f.txt"), "moved") << taken;
    }
    EXPECT_EQ(read_file(dir.path() / "file"), "old");
    EXPECT_TRUE(fs::is_empty(dir.path() / "empty_dir"));

    // The answer is an error code, so false means the move was done.
    EXPECT_FALSE(rename_no_replace(from, dir.path() / "to"));
    EXPECT_EQ(read_file(dir.path() / "to" / "f.txt"), "moved");
    EXPECT_FALSE(fs::exists(from));
    // A failure of the system comes with its own errno.
    EXPECT_EQ(rename_no_replace(from, dir.path() / "again"), std::errc::no_such_file_or_directory);
}

// Both paths name something at every moment: the exchange is one step, after which
// each path has the other's content.
TEST(ExchangePaths, SwapsWhatTwoPathsNameInOneStep) {
    test_support::TempDir dir;
    const fs::path a = dir.path() / "a.app", b = dir.path() / "b.app";
    write_file(a / "Contents" / "exe", "a");
    write_file(b / "Contents" / "exe", "b");
    // Exists on one side only, so it shows that the whole directories trade places and not just
    // the files with matching names.
    write_file(b / "only-b", "b");
    // False is success here too: an empty error code.
    ASSERT_FALSE(exchange_paths(a, b));
    EXPECT_EQ(read_file(a / "Contents" / "exe"), "b");
    EXPECT_EQ(read_file(a / "only-b"), "b");
    EXPECT_EQ(read_file(b / "Contents" / "exe"), "a");
    EXPECT_FALSE(fs::exists(b / "only-b"));

    // A directory and a file trade places as well.
    write_file(dir.path() / "file", "f");
    // After the first exchange `a` holds what came from `b`, which is why "only-b" turns up under
    // "file" below.
    ASSERT_FALSE(exchange_paths(a, dir.path() / "file"));
    EXPECT_EQ(read_file(a), "f");
    EXPECT_EQ(read_file(dir.path() / "file" / "only-b"), "b");

    // Nothing at one side: nothing moves, and it is no want of an exchange.
    const std::error_code missing = exchange_paths(b, dir.path() / "missing");
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(is_exchange_unsupported(missing));
    // `b` still has what the first exchange gave it, so the failed call changed nothing.
    EXPECT_EQ(read_file(b / "Contents" / "exe"), "a");
}

TEST(ExchangePaths, WhatCountsAsNoExchange) {
    // Codes by which a system or file system says it cannot do an exchange at all. The last two
    // share one number on Linux but differ on macOS, so both are listed.
    for (const std::errc e : {std::errc::invalid_argument, std::errc::function_not_supported,
                              std::errc::cross_device_link, std::errc::not_supported,
                              std::errc::operation_not_supported})
        EXPECT_TRUE(is_exchange_unsupported(std::make_error_code(e)))
            << std::make_error_code(e).message();
    // Failures of this particular exchange, on a system that may well support it, must not be
    // mistaken for lack of support.
    for (const std::errc e :
         {std::errc::permission_denied, std::errc::read_only_file_system,
          std::errc::no_such_file_or_directory, std::errc::device_or_resource_busy})
        EXPECT_FALSE(is_exchange_unsupported(std::make_error_code(e)))
            << std::make_error_code(e).message();
    // A default error code means success, which is not a lack of support either.
    EXPECT_FALSE(is_exchange_unsupported({}));
}

// Another user's directory in a shared place: as root, hand it to "nobody".
bool give_to_another_user(const fs::path& p) {
    // Null when the system has no such user; the test below must come before the fields are read.
    // Without root the function answers false and changes nothing.
    const passwd* nobody = ::getpwnam("nobody");
    return ::geteuid() == 0 && nobody != nullptr &&
           ::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
}

TEST(EnsurePrivateDir, OnlyTheUsersOwnDirectoryIsAccepted) {
    test_support::TempDir dir;
    const fs::path own = dir.path() / "own";
    // Missing parents are created as well, since not even "own" exists yet.
    ASSERT_TRUE(shared::files::ensure_private_dir(own / "a" / "b"));
    struct stat st {};
    ASSERT_EQ(::stat((own / "a" / "b").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits, which must be exactly read,
    // write and enter for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(shared::files::ensure_private_dir(own / "a" / "b"));  // again: still ours

    struct Case {
        const char* what;
        // Puts something at the path that ensure_private_dir has to refuse.
        std::function<bool(const fs::path&)> plant;  // false: cannot be planted here
    };
    const std::vector<Case> cases = {
        {"writable by others",
         [](const fs::path& p) {
             // The mode is set in a second step because the umask would take bits away from a
             // newly created directory.
             return fs::create_directory(p) && ::chmod(p.c_str(), 0777) == 0;
         }},
        {"writable by the group",
         [](const fs::path& p) {
             // Others have no access at all here, so write permission for the group is enough for
             // a refusal.
             return fs::create_directory(p) && ::chmod(p.c_str(), 0770) == 0;
         }},
        {"a link to our own directory",
         [&](const fs::path& p) {
             // The target was made by the accepted call above, so what is refused is the link.
             fs::create_directory_symlink(own, p);
             return true;
         }},
        {"a file",
         [](const fs::path& p) {
             write_file(p, "x");
             return true;
         }},
        {"another user's",
         [](const fs::path& p) {
             // The mode is the accepted 0700, which leaves the owner as the only difference.
             return fs::create_directory(p) && ::chmod(p.c_str(), 0700) == 0 &&
                    give_to_another_user(p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path p = dir.path() / "planted";
        // Clears what the previous case planted. remove_all deletes a link itself, so "own"
        // outlives the case that links to it.
        fs::remove_all(p);
        // Without root the last case cannot be set up, so it is passed over rather than counted as
        // a failure.
        if (!c.plant(p)) continue;
        EXPECT_FALSE(shared::files::ensure_private_dir(p));
    }
}
