/*
 * Files in a temporary directory are hashed by path, by descriptor and in batches, and the digests
 * are compared with fixed ones or with hash_bytes over the same content. The download tests pass
 * CheckEntry lists to get_download_entries, which answers with the entries that have to be
 * fetched. A RecordingBar keeps the progress calls, which shows how many files were really hashed,
 * a thing the returned entries alone cannot tell. The last tests cover removal without following
 * links and the key that gives differently spelt paths one identity.
 */
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/base/file_io.hpp"
#include "shared/base/text.hpp"
#include "shared/files/files.hpp"
#include "shared/files/hashing.hpp"
#include "shared/runtime/runtime.hpp"
#include "support/recording_bar.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using files::HashAlgo;
using test_support::write_file;

namespace {

// Bytes that differ at every offset, so a chunk read twice or skipped shows.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The multiplication alone would repeat every 256 bytes; i / 7 shifts each round, so offset
    // 256 holds 36 where offset 0 holds 0. The sum repeats only after 1792 bytes, which does not
    // divide 256 KiB (512 bytes are left over), so neighbouring blocks of that size differ.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

const std::string SHA1_EMPTY = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

}  // namespace

class HashFileTest : public ::testing::Test {
  protected:
    test_support::TempDir tmp;
};

TEST_F(HashFileTest, KnownDigests) {
    struct Case {
        std::string content;
        HashAlgo algo;
        std::string digest;
    };
    // Digests are compared as text, so the result must be lower-case hex. The split SHA-512
    // literal is joined into one string by the language.
    const Case cases[] = {
        {"", HashAlgo::sha1, SHA1_EMPTY},
        {"abc", HashAlgo::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", HashAlgo::sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", HashAlgo::sha256,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc", HashAlgo::sha512,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a"
         "3"
         "feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    };
    for (const Case& c : cases) {
        // Every case rewrites the same path, so a digest remembered by path from the case before
        // would show as a mismatch.
        const fs::path p = tmp.path() / "f";
        write_file(p, c.content);
        auto d = files::hash_file_algo(p, c.algo);
        ASSERT_TRUE(d.has_value()) << d.error().display();
        EXPECT_EQ(*d, c.digest) << files::to_string(c.algo) << " of \"" << c.content << '"';
    }
    write_file(tmp.path() / "empty", "");
    // Without an algorithm argument hash_file gives the SHA-1 digest.
    EXPECT_EQ(*files::hash_file(tmp.path() / "empty"), SHA1_EMPTY);
}

TEST_F(HashFileTest, FilesLargerThanOneReadHashLikeTheirBytes) {
    // The first size is exactly 256 KiB and leaves no tail. The second is twelve such blocks and 5
    // bytes more, so the end of the file is a short piece that must still be counted.
    for (std::size_t size : {std::size_t{256 * 1024}, std::size_t{3 * 1024 * 1024 + 5}}) {
        const std::string content = pattern(size);
        write_file(tmp.path() / "big", content);
        for (HashAlgo algo : {HashAlgo::sha1, HashAlgo::sha256, HashAlgo::sha512})
            EXPECT_EQ(*files::hash_file_algo(tmp.path() / "big", algo),
                      files::hash_bytes(content, algo))
                << size;
    }
}

// Through an open descriptor: the whole file from its start, wherever the descriptor
// stands, and it stands there still afterwards.
TEST_F(HashFileTest, ADescriptorHashesTheWholeFileAndKeepsItsPlace) {
    const std::string content = pattern(3 * 256 * 1024 + 17);
    write_file(tmp.path() / "big", content);
    auto fd = files::open_regular_file(tmp.path() / "big");
    ASSERT_TRUE(fd.has_value()) << fd.error().debug();
    // A hash that began where the descriptor stands would miss the first 1000 bytes, and one that
    // moved it would fail the position check below.
    ASSERT_EQ(::lseek(fd->get(), 1000, SEEK_SET), 1000);
    for (HashAlgo algo : {HashAlgo::sha1, HashAlgo::sha256})
        EXPECT_EQ(*files::hash_fd(fd->get(), algo), files::hash_bytes(content, algo));
    // Seeking by 0 from the current place reports the position without changing it.
    EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 1000);

    std::stop_source stop;
    // The stop is requested before the call, so the outcome does not depend on timing: a
    // cancellation error and no digest.
    stop.request_stop();
    auto stopped = files::hash_fd(fd->get(), HashAlgo::sha1, stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(is_cancelled(stopped.error()));
}

TEST_F(HashFileTest, FailuresAreTheSystemsErrors) {
    auto missing = files::hash_file(tmp.path() / "nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(is_io_error(missing.error(), std::errc::no_such_file_or_directory));

    // A directory is reported with the system's own error and never yields the digest of empty
    // content.
    auto dir = files::hash_file(tmp.path());
    ASSERT_FALSE(dir.has_value());
    EXPECT_TRUE(is_io_error(dir.error(), std::errc::is_a_directory));

    write_file(tmp.path() / "f", "x");
    std::stop_source stop;
    stop.request_stop();
    // Even a one-byte file is not hashed once the stop has been requested, so the token is looked
    // at before a digest is returned.
    auto stopped = files::hash_file(tmp.path() / "f", stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_TRUE(is_cancelled(stopped.error()));
}

TEST_F(HashFileTest, HashFilesKeepsTheOrderOfThePaths) {
    // Large files first, so later small ones end before them.
    std::vector<fs::path> paths;
    std::vector<std::string> expected;
    for (int i = 0; i < 24; ++i) {
        // Files 0 to 3 have 2 MiB plus i bytes and the others just i bytes, from 4 to 23. All 24
        // lengths differ, so no two files share content and any swap in the result shows.
        const std::string content = pattern(i < 4 ? 2 * 1024 * 1024 + i : i);
        paths.push_back(tmp.path() / fmt::format("f{}", i));
        write_file(paths.back(), content);
        expected.push_back(files::hash_bytes(content, HashAlgo::sha256));
    }
    auto bar = std::make_shared<test_support::RecordingBar>();
    auto r = files::hash_files_algo(paths, HashAlgo::sha256, bar);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, expected);
    // Progress counts files, not bytes: the run is 24 long although the first four files make up
    // nearly all the data.
    EXPECT_EQ(bar->calls(), test_support::full_run(24));

    auto empty_bar = std::make_shared<test_support::RecordingBar>();
    auto none = files::hash_files({}, empty_bar);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    // An empty list still gives the bar a complete run of length 0, unlike get_download_entries,
    // which leaves the bar alone when it has nothing to hash.
    EXPECT_EQ(empty_bar->calls(), test_support::full_run(0));
}

TEST_F(HashFileTest, HashFilesFailsOnTheFirstBadFile) {
    write_file(tmp.path() / "a", "a");
    auto bar = std::make_shared<test_support::RecordingBar>();
    auto r = files::hash_files({tmp.path() / "a", tmp.path() / "missing"}, bar);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_io_error(r.error(), std::errc::no_such_file_or_directory));
    auto calls = bar->calls();
    ASSERT_FALSE(calls.empty());
    // The length is the number of paths, the missing one included. Calls in between are not
    // checked, but the bar must be finished exactly once, and last, even though the batch fails.
    EXPECT_EQ(calls.front(), "length 2");
    EXPECT_EQ(calls.back(), "finish");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish"), 1);
}

class DownloadEntriesTest : public ::testing::Test {
  protected:
    test_support::TempDir tmp;
    fs::path at(const std::string& name) const { return tmp.path() / name; }

    // Leaves size and trust_present at their defaults; tests that need those build a CheckEntry
    // themselves.
    static files::CheckEntry entry(const std::string& url, fs::path path,
                                   std::optional<std::string> hash,
                                   HashAlgo algo = HashAlgo::sha1) {
        return files::CheckEntry{url, std::move(path), std::move(hash), algo};
    }
    // Keyed by path so that a comparison does not depend on the order of the result. A map would
    // silently drop a second entry for the same path, so the insertion itself is checked.
    static std::map<fs::path, files::DownloadEntry> by_path(std::vector<files::DownloadEntry> v) {
        std::map<fs::path, files::DownloadEntry> m;
        for (auto& d : v) {
            // Copied before the entry is moved into the map, because the failure message still
            // needs the path.
            const fs::path p = d.path;
            EXPECT_TRUE(m.emplace(p, std::move(d)).second) << "two entries for " << p;
        }
        return m;
    }
};

TEST_F(DownloadEntriesTest, NothingToCheckTouchesNothing) {
    auto bar = std::make_shared<test_support::RecordingBar>();
    auto r = files::get_download_entries({}, bar);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(bar->calls().empty());
}

TEST_F(DownloadEntriesTest, OnlyMissingOrDifferentFilesAreFetched) {
    const std::string sha1_abc = files::hash_bytes("abc", HashAlgo::sha1);
    // The same digest in capitals. Digests are compared letter by letter, so the file "upper"
    // counts as different although its content is right.
    std::string upper = sha1_abc;
    // toupper is defined only for values of unsigned char and EOF, so a plain char, which may be
    // negative, is converted first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_file(at("match"), "abc");
    write_file(at("other"), "abd");
    write_file(at("upper"), "abc");
    write_file(at("nohash"), "anything");
    // A directory stands where a file is wanted. It counts as an absent file: its entry is
    // fetched, and nothing tries to hash it.
    fs::create_directories(at("dir") / "inside");

    std::vector<files::CheckEntry> entries{
        entry("u/match", at("match"), sha1_abc),
        entry("u/other", at("other"), sha1_abc),
        entry("u/upper", at("upper"), upper),
        entry("u/nohash", at("nohash"), std::nullopt),
        entry("u/missing", at("missing"), sha1_abc),
        entry("u/missing-nohash", at("missing-nohash"), std::nullopt, HashAlgo::sha256),
        entry("u/dir", at("dir"), sha1_abc),
    };
    auto bar = std::make_shared<test_support::RecordingBar>();
    auto r = files::get_download_entries(entries, bar);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto got = by_path(std::move(*r));

    // "match" is left out because its digest agrees, and "nohash" because a present file without a
    // digest has nothing to be compared with. The others keep their URL, path, digest and
    // algorithm unchanged.
    const std::map<fs::path, files::DownloadEntry> expected{
        {at("other"), {"u/other", at("other"), sha1_abc, HashAlgo::sha1}},
        {at("upper"), {"u/upper", at("upper"), upper, HashAlgo::sha1}},
        {at("missing"), {"u/missing", at("missing"), sha1_abc, HashAlgo::sha1}},
        {at("missing-nohash"),
         {"u/missing-nohash", at("missing-nohash"), std::nullopt, HashAlgo::sha256}},
        {at("dir"), {"u/dir", at("dir"), sha1_abc, HashAlgo::sha1}},
    };
    EXPECT_EQ(got, expected);
    // The three present files with a hash, in one run.
    EXPECT_EQ(bar->calls(), test_support::full_run(3));
}

// A trusted present file is neither hashed nor fetched, whatever its content; a
// missing one becomes a download that keeps the digest and size to check it by.
TEST_F(DownloadEntriesTest, TrustedPresentFilesAreNotHashedButDownloadsAreChecked) {
    const std::string sha1_abc = files::hash_bytes("abc", HashAlgo::sha1);
    // Seven bytes, while the entry below says size 3 and the digest of "abc". Both disagree and
    // the file is still accepted, so neither is compared for a trusted present file.
    write_file(at("present"), "changed");
    auto trusted = [&](const std::string& name, std::optional<std::uint64_t> size) {
        return files::CheckEntry{.url = "u/" + name,
                                 .path = at(name),
                                 .hash = sha1_abc,
                                 .algo = HashAlgo::sha1,
                                 .size = size,
                                 .trust_present = true};
    };
    auto bar = std::make_shared<test_support::RecordingBar>();
    auto r = files::get_download_entries(
        {trusted("present", 3), trusted("missing", 3), trusted("unsized", std::nullopt)}, bar);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const std::map<fs::path, files::DownloadEntry> expected{
        {at("missing"), {"u/missing", at("missing"), sha1_abc, HashAlgo::sha1, 3}},
        {at("unsized"), {"u/unsized", at("unsized"), sha1_abc, HashAlgo::sha1, std::nullopt}},
    };
    EXPECT_EQ(by_path(std::move(*r)), expected);
    // None of the three needs hashing: one is trusted and two are absent. The bar is therefore not
    // even given a length.
    EXPECT_TRUE(bar->calls().empty());

    // An entry that is not trusted carries its size to the download as well.
    auto sized = files::get_download_entries(
        {files::CheckEntry{"u/m", at("m"), sha1_abc, HashAlgo::sha1, 7}},
        progress::no_progress_bar());
    ASSERT_TRUE(sized.has_value());
    ASSERT_EQ(sized->size(), 1u);
    // Absent and not trusted, so it becomes a download, and the size goes along with it.
    EXPECT_EQ(sized->front().size, 7u);
}

// Many files of one directory are looked up in its listing: what counts as present
// must stay what a test of each file says, links and a listing too long to read whole
// included.
TEST_F(DownloadEntriesTest, PresenceOfManyFilesInOneDirectoryIsThatOfEachFile) {
    // No file below contains "x", so whatever gets hashed is sure to differ and to appear among
    // the downloads.
    const std::string h = files::hash_bytes("x", HashAlgo::sha1);
    const fs::path objects = at("objects");
    fs::create_directories(objects / "ab");
    // With these the directory holds 205 names, of which the test asks about only a few, so the
    // listing is far longer than the list of wanted files.
    for (int i = 0; i < 200; ++i) write_file(objects / "ab" / fmt::format("other-{:03}", i), "o");
    write_file(objects / "ab" / "file", "changed");
    write_file(objects / "ab" / "late-zz", "z");
    // The link leads to a regular file and counts as present. The dangling link and the
    // subdirectory that follow have names in the listing too, yet neither is a file, so a name
    // alone is not enough.
    fs::create_symlink(objects / "ab" / "file", objects / "ab" / "link");
    fs::create_symlink(objects / "ab" / "nothing", objects / "ab" / "dangling");
    fs::create_directory(objects / "ab" / "subdir");
    // A regular file that serves below as the parent of four paths; nothing can exist beneath it.
    write_file(objects / "plain", "p");

    struct Case {
        fs::path path;
        bool fetched;
    };
    // Besides the names in "ab" there are four under "cd", which does not exist, and four under
    // "plain", which is no directory. A parent that cannot be listed makes its files absent; it
    // does not fail the check.
    const std::vector<Case> cases{
        {objects / "ab" / "file", false},  {objects / "ab" / "late-zz", false},
        {objects / "ab" / "link", false},  {objects / "ab" / "dangling", true},
        {objects / "ab" / "subdir", true}, {objects / "ab" / "missing", true},
        {objects / "cd" / "a", true},      {objects / "cd" / "b", true},
        {objects / "cd" / "c", true},      {objects / "cd" / "d", true},
        {objects / "plain" / "a", true},   {objects / "plain" / "b", true},
        {objects / "plain" / "c", true},   {objects / "plain" / "d", true},
    };
    std::vector<files::CheckEntry> entries;
    std::set<fs::path> expected;
    for (const Case& c : cases) {
        entries.push_back(files::CheckEntry{.url = "u/" + c.path.filename().string(),
                                            .path = c.path,
                                            .hash = h,
                                            .algo = HashAlgo::sha1,
                                            .trust_present = true});
        // Eleven of the fourteen paths are absent; "file", "late-zz" and "link" are the present
        // ones.
        if (c.fetched) expected.insert(c.path);
    }
    // Trusted: only the absent ones are fetched.
    auto r = files::get_download_entries(entries, progress::no_progress_bar());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::set<fs::path> got;
    for (const auto& d : *r) got.insert(d.path);
    EXPECT_EQ(got, expected);

    // Checked: the present ones are hashed too, and differ.
    for (auto& e : entries) e.trust_present = false;
    auto bar = std::make_shared<test_support::RecordingBar>();
    auto hashed = files::get_download_entries(entries, bar);
    ASSERT_TRUE(hashed.has_value()) << hashed.error().display();
    std::set<fs::path> all;
    for (const auto& d : *hashed) all.insert(d.path);
    // Starts from the absent paths and adds the present ones, whose content differs from the
    // digest. All fourteen are then fetched.
    std::set<fs::path> changed = expected;
    for (const Case& c : cases)
        if (!c.fetched) changed.insert(c.path);
    EXPECT_EQ(all, changed);
    // Three hashes, one per entry: "link" is hashed under its own path although it leads to
    // "file".
    EXPECT_EQ(bar->calls(), test_support::full_run(3));
}

// Entries for one path are not merged field by field. The URL, digest and algorithm all come from
// the later entry, so here a SHA-256 check replaces the SHA-1 one entirely.
TEST_F(DownloadEntriesTest, OneEntryPerPathTheLaterWins) {
    const std::string h1 = files::hash_bytes("one", HashAlgo::sha1);
    const std::string h2 = files::hash_bytes("two", HashAlgo::sha256);
    auto r = files::get_download_entries(
        {entry("u/first", at("same"), h1), entry("u/x", at("x"), std::nullopt),
         entry("u/second", at("same"), h2, HashAlgo::sha256)},
        progress::no_progress_bar());
    ASSERT_TRUE(r.has_value());
    auto got = by_path(std::move(*r));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(at("same")),
              (files::DownloadEntry{"u/second", at("same"), h2, HashAlgo::sha256}));

    // Paths that differ in letter case (or only lexically) name one file on macOS.
    auto folded = files::get_download_entries(
        {entry("u/first", at("Mods/Сборка.JAR"), h1), entry("u/x", at("x"), std::nullopt),
         entry("u/second", at("mods/./сборка.jar"), h2, HashAlgo::sha256)},
        progress::no_progress_bar());
    ASSERT_TRUE(folded.has_value());
    // Compared as a vector because order matters here: the later entry takes the place of the one
    // it replaces, so "u/second" comes before "u/x" although it was given last. It also keeps its
    // own spelling of the path, and the folding covers letters beyond ASCII.
    EXPECT_EQ(*folded, (std::vector<files::DownloadEntry>{
                           {"u/second", at("mods/./сборка.jar"), h2, HashAlgo::sha256},
                           {"u/x", at("x"), std::nullopt, HashAlgo::sha1}}));
}

TEST_F(DownloadEntriesTest, EachAlgorithmIsHashedInItsOwnRun) {
    write_file(at("a"), "a");
    write_file(at("b"), "b");
    // "b" is checked in two algorithms: each check sees its own digest.
    auto bar = std::make_shared<test_support::RecordingBar>();
    // All three digests are right, so nothing is fetched. If the two checks of "b" shared one
    // digest, at least one of them would fail and put "b" among the downloads.
    auto r = files::get_download_entries(
        {entry("u/a", at("a"), files::hash_bytes("a", HashAlgo::sha1)),
         entry("u/b1", at("b"), files::hash_bytes("b", HashAlgo::sha512), HashAlgo::sha512),
         entry("u/b2", at("b"), files::hash_bytes("b", HashAlgo::sha1))},
        bar);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->empty());
    // The two SHA-1 files form the first run and the SHA-512 file the second, each with its own
    // length and finish, rather than one run of three.
    auto calls = test_support::full_run(2);
    auto second = test_support::full_run(1);
    calls.insert(calls.end(), second.begin(), second.end());
    EXPECT_EQ(bar->calls(), calls);
}

#ifdef __linux__
// A regular file whose read fails: reading this process's memory at offset 0 gives EIO,
// also for root.
TEST_F(DownloadEntriesTest, AnUnreadableFileFailsTheWholeCheck) {
    const fs::path unreadable = "/proc/self/mem";
    ASSERT_TRUE(fs::is_regular_file(unreadable));
    // The first entry would be a plain download by itself, but the read error of the second
    // discards the whole answer instead of yielding a partial list.
    auto r = files::get_download_entries(
        {entry("u/missing", at("missing"), std::nullopt),
         entry("u/mem", unreadable, files::hash_bytes("", HashAlgo::sha1))},
        progress::no_progress_bar());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_io_error(r.error(), std::errc::io_error));
}
#endif

TEST(RemoveFileOrDirTest, RemovesFilesAndTreesAndNeverFollowsLinks) {
    test_support::TempDir tmp;
    const fs::path root = tmp.path();
    write_file(root / "file", "x");
    write_file(root / "tree" / "sub" / "f", "x");
    // Stands behind the link, so it would disappear if the removal went through the link.
    write_file(root / "target" / "keep", "x");
    fs::create_directory_symlink(root / "target", root / "link");

    EXPECT_TRUE(files::remove_file_or_dir(root / "file").has_value());
    EXPECT_TRUE(files::remove_file_or_dir(root / "tree").has_value());
    // A path with nothing at it counts as removed already and is a success.
    EXPECT_TRUE(files::remove_file_or_dir(root / "nothing").has_value());
    EXPECT_TRUE(files::remove_file_or_dir(root / "link").has_value());

    EXPECT_FALSE(fs::exists(root / "file"));
    EXPECT_FALSE(fs::exists(root / "tree"));
    // symlink_status looks at the link itself. A test that follows it would also say "gone" for a
    // link left behind with its target deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
    EXPECT_TRUE(fs::exists(root / "target" / "keep"));
}

// The key names one file however the path is spelt: the same as the folded, lexically
// normal text, whether or not the path needed normalizing.
TEST(FileKey, IsTheFoldedNormalFormOfEveryShapeOfPath) {
    // Covers empty and root paths, doubled and trailing slashes, dot components at either end,
    // climbs above the start, and letters outside ASCII. Names such as ".tmp" and "..tmp" only
    // begin with dots and must not be taken for "." or "..".
    const char* const paths[] = {
        "",        "/",        "a",       "A/B/C.JAR",   "/abs/Dir/file", "a/b/",
        "a//b",    "//a",      "a/./b",   "./a",         "a/.",           ".",
        "..",      "a/..",     "a/../b",  "../a",        "a/b/..",        "a/.tmp",
        "a/..tmp", "a/b.tmp/", "Ä/Ö.ogg", "x/./y//z/..", "/a/b/./",       "objects/AB/abcdef0123",
    };
    for (const char* p : paths)
        EXPECT_EQ(files::file_key(p), text::fold_case(fs::path(p).lexically_normal().native()))
            << p;
    // Spelling and letter case differ at once, and the key is still the same.
    EXPECT_EQ(files::file_key("Mods/./A.jar"), files::file_key("mods/a.JAR"));
}
