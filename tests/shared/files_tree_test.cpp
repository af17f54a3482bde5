// Moves that never replace and removals that never follow a link.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/files_tree.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using shared::files::remove_tree_no_follow;
using shared::files::rename_no_replace;
using test_support::read_file;
using test_support::write_file;

TEST(RemoveTreeNoFollow, RemovesWhateverIsThereButNothingALinkPointsTo) {
    test_support::TempDir dir;
    const fs::path root = dir.path() / "t";
    const fs::path outside = dir.path() / "outside";
    write_file(outside / "keep.txt", "keep");
    struct Case {
        const char* what;
        std::function<void()> make;
    };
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
    fs::create_directories(dir.path() / "empty_dir");
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
    for (const char* taken : {"file", "empty_dir", "dangling"}) {
        EXPECT_EQ(rename_no_replace(from, dir.path() / taken), std::errc::file_exists) << taken;
        EXPECT_EQ(read_file(from / "f.txt"), "moved") << taken;
    }
    EXPECT_EQ(read_file(dir.path() / "file"), "old");
    EXPECT_TRUE(fs::is_empty(dir.path() / "empty_dir"));

    EXPECT_FALSE(rename_no_replace(from, dir.path() / "to"));
    EXPECT_EQ(read_file(dir.path() / "to" / "f.txt"), "moved");
    EXPECT_FALSE(fs::exists(from));
    // A failure of the system comes with its own errno.
    EXPECT_EQ(rename_no_replace(from, dir.path() / "again"), std::errc::no_such_file_or_directory);
}
