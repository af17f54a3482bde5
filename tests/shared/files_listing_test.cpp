/*
 * Builds a small tree for each test and checks which files the two listing functions return from
 * it. Most results are sorted before comparison, so the order in which the system lists a
 * directory does not matter; only the first test looks at grouping. Ignored paths, odd starting
 * points and links are then added one at a time to that same tree.
 */
#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "shared/files/files.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using test_support::write_file;

namespace {
// Takes a copy, so the list given by the caller keeps its order for later checks.
std::vector<fs::path> sorted(std::vector<fs::path> v) {
    std::sort(v.begin(), v.end());
    return v;
}
}  // namespace

class ListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(root() / "a.txt", "a");
        write_file(root() / "sub" / "b.txt", "b");
        write_file(root() / "sub" / "drop.txt", "d");
        write_file(root() / "sub" / "deep" / "c.txt", "c");
        write_file(root() / "skip" / "inner" / "d.txt", "d");
        // Holds no file, so it must leave no trace in a listing.
        fs::create_directories(root() / "empty");
    }
    // One level below the temporary directory, so tests can place link targets outside the walked
    // tree.
    fs::path root() const { return tmp.path() / "root"; }
    test_support::TempDir tmp;
};

TEST_F(ListingTest, ListsEveryFileDepthFirst) {
    auto r = files::get_files_in_dir(root());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(sorted(*r),
              sorted({root() / "a.txt", root() / "sub" / "b.txt", root() / "sub" / "drop.txt",
                      root() / "sub" / "deep" / "c.txt", root() / "skip" / "inner" / "d.txt"}));
    // A subdirectory's files stand together where it was met.
    auto in_sub = [&](const fs::path& p) {
        // The closing slash limits the match to what lies inside "sub", not to names that merely
        // begin that way.
        return p.string().starts_with((root() / "sub").string() + "/");
    };
    // "sub" holds three files, one of them in "deep", so the three must follow one another from
    // the first that is met.
    auto first = std::find_if(r->begin(), r->end(), in_sub);
    ASSERT_LE(first + 3, r->end());
    EXPECT_TRUE(std::all_of(first, first + 3, in_sub));
}

TEST_F(ListingTest, IgnoredEntriesAreLeftOut) {
    // One directory and one file: ignoring the directory also leaves out "inner/d.txt" beneath it.
    const std::set<fs::path> ignore{root() / "skip", root() / "sub" / "drop.txt"};
    auto r = files::get_files_ignore_paths(root(), ignore);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(sorted(*r), sorted({root() / "a.txt", root() / "sub" / "b.txt",
                                  root() / "sub" / "deep" / "c.txt"}));

    // The starting path itself is never compared.
    auto self = files::get_files_ignore_paths(root() / "sub" / "drop.txt", ignore);
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(*self, std::vector<fs::path>{root() / "sub" / "drop.txt"});
}

TEST_F(ListingTest, FilesMissingAndEmptyPaths) {
    EXPECT_EQ(*files::get_files_in_dir(root() / "a.txt"), std::vector<fs::path>{root() / "a.txt"});
    // A missing start is an empty list, not an error.
    EXPECT_TRUE(files::get_files_in_dir(root() / "missing")->empty());
    EXPECT_TRUE(files::get_files_in_dir(root() / "empty")->empty());
}

TEST_F(ListingTest, LinkedDirectoriesAreNotEnteredSoLoopsEnd) {
    write_file(tmp.path() / "outside" / "o.txt", "o");
    fs::create_symlink(tmp.path() / "outside" / "o.txt", root() / "sub" / "file-link");
    // Leads back to the root, so a walk that entered it would meet the same files again under ever
    // longer paths.
    fs::create_directory_symlink(root(), root() / "sub" / "loop");
    fs::create_directory_symlink(tmp.path() / "outside", root() / "outside-link");
    fs::create_symlink(root() / "gone", root() / "dangling");

    auto r = files::get_files_in_dir(root());
    ASSERT_TRUE(r.has_value());
    // Of the four links only the one to a file is listed, under its own path. The two to
    // directories and the dangling one are left out.
    EXPECT_EQ(sorted(*r),
              sorted({root() / "a.txt", root() / "sub" / "b.txt", root() / "sub" / "drop.txt",
                      root() / "sub" / "deep" / "c.txt", root() / "skip" / "inner" / "d.txt",
                      root() / "sub" / "file-link"}));

    // A starting path that is itself a link to a directory is walked.
    fs::create_directory_symlink(root() / "sub" / "deep", tmp.path() / "start-link");
    // The result keeps the link's spelling and is not resolved to "sub/deep".
    EXPECT_EQ(*files::get_files_in_dir(tmp.path() / "start-link"),
              std::vector<fs::path>{tmp.path() / "start-link" / "c.txt"});
}
