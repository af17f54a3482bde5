/*
 * Checks archive extraction end to end: real tar.gz and zip files are built from short item lists,
 * unpacked into a temporary directory, and the resulting disk state is compared with what was
 * expected. The destination sits inside a box directory holding a marker file, so anything that
 * climbs one level out of the destination shows up beside that marker. Refusals are checked by
 * error kind, and several tests compare whole directory trees rather than single files. Tests that
 * run both formats in a loop share one destination, which has to be emptied and recreated between
 * rounds so that one format's leftovers can't satisfy or break the other's checks.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shared/archive.hpp"
#include "shared/base/file_io.hpp"
#include "shared/runtime/runtime.hpp"
#include "support/archive_builder.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using archive::ArchiveError;
using archive::Format;
using test_support::ArchiveItem;
using test_support::read_file;
using test_support::write_file;

namespace {

using ErrKind = ArchiveError::Kind;

// Far above anything these tests write.
constexpr archive::Limits ROOMY{.max_bytes = 1u << 30, .max_entries = 1000};

// Serves both as the trace label and as the archive's extension, giving a.zip or a.tar.gz.
// Anything other than Zip is labelled tar.gz.
const char* name(Format f) {
    return f == Format::Zip ? "zip" : "tar.gz";
}

// Uses lstat, so a link is measured itself and not what it points to. The 07777 mask keeps the
// setuid, setgid and sticky bits, so comparing with 0755 also proves that those bits are gone. If
// lstat fails, the check is recorded and the zeroed struct yields mode 0.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every path under `root` with what it is: file content, "dir", or "-> target".
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    // The iterator doesn't descend into symlinked directories by default, so a link pointing at
    // its own parent can't make the walk loop.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        // The link test has to come first: is_directory follows links, so a link to a directory
        // would otherwise be recorded as "dir" and its target text lost.
        if (it->is_symlink())
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "dir";
        else
            out[rel] = read_file(it->path());
    }
    return out;
}

// googletest builds a new fixture for each test, so tests don't share a temporary directory, while
// the rounds of a loop inside one test do.
class ArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Creates the surrounding box as well, since dest is nested in it; the marker file below
        // needs that directory.
        fs::create_directories(dest());
        write_file(outside() / "target.txt", "outside, untouched");
    }
    // The archive goes to tmp/, the destination is tmp/box/dest, and tmp/box is
    // the outside that nothing may reach.
    fs::path file(Format f) const { return tmp.path() / (std::string("a.") + name(f)); }
    fs::path outside() const { return tmp.path() / "box"; }
    fs::path dest() const { return outside() / "dest"; }

    // Rebuilds the archive at the same path on each call but leaves the destination alone, so
    // consecutive calls unpack on top of earlier results. Tests that need other limits or a
    // descriptor call the extractor directly.
    Status unpack(Format f, const std::vector<ArchiveItem>& items, archive::Options opts = {}) {
        test_support::write_archive(file(f), f, items);
        return archive::extract(file(f), f, dest(), ROOMY, opts);
    }

    test_support::TempDir tmp;
};

const Format both[] = {Format::TarGz, Format::Zip};

}  // namespace

TEST_F(ArchiveTest, UnpacksTreesWithModesAndInnerLinks) {
    for (Format f : both) {
        SCOPED_TRACE(name(f));
        fs::remove_all(dest());
        fs::create_directories(dest());
        auto r = unpack(f, {
                               ArchiveItem::dir("jre/"),
                               ArchiveItem::dir("jre/Contents/Home/bin/"),
                               ArchiveItem::file("jre/Contents/Home/bin/java", "#!/bin/sh\n", 0755),
                               ArchiveItem::file("jre/Contents/Home/release", "JAVA=17\n", 0644),
                               ArchiveItem::file("jre/implied/deep/file.txt", "deep", 0600),
                               ArchiveItem::symlink("jre/bin", "Contents/Home/bin"),
                               ArchiveItem::symlink("jre/Contents/lib", "../Contents/Home"),
                               ArchiveItem::symlink("jre/self", "."),
                           });
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        const fs::path jre = dest() / "jre";
        // Reads through the jre/bin link, so this passes only if the link resolves to the
        // directory holding the real java file.
        EXPECT_EQ(read_file(jre / "bin" / "java"), "#!/bin/sh\n");
        EXPECT_EQ(mode_of(jre / "Contents/Home/bin/java"), 0755u);
        EXPECT_EQ(mode_of(jre / "Contents/Home/release"), 0644u);
        // No entry declares jre/implied or jre/implied/deep, so the missing parents have to be
        // created on the way to the file.
        EXPECT_EQ(mode_of(jre / "implied/deep/file.txt"), 0600u);
        // The link sits in jre/Contents, so its target ../Contents/Home climbs to jre and comes
        // back down to jre/Contents/Home. The ".." is accepted because the result stays within the
        // destination.
        EXPECT_EQ(read_file(jre / "Contents/lib/release"), "JAVA=17\n");
        // The target text must survive as stored, still relative and not rewritten to an absolute
        // path.
        EXPECT_EQ(fs::read_symlink(jre / "bin"), "Contents/Home/bin");
        EXPECT_TRUE(fs::is_directory(jre / "self" / "Contents"));
    }
}

TEST_F(ArchiveTest, ModesAreMasked) {
    struct Case {
        const char* path;
        bool dir;
        unsigned mode;
        unsigned expected;
    };
    // Files keep mode & 0775: 04755 becomes 0755 and 0666 becomes 0664. Directories get the same
    // mask plus 0700 for the owner, so 0 becomes 0700 and 0555 becomes 0755. Under a common umask
    // of 022, a result such as 0775 needs the mode to be set explicitly, because creation alone
    // would drop the group write bit.
    const Case cases[] = {
        {"suid", false, 04755, 0755}, {"sgid", false, 02775, 0775},    {"world", false, 0666, 0664},
        {"huge", false, 07777, 0775}, {"d_sticky", true, 01777, 0775}, {"d_none", true, 0, 0700},
        {"d_ro", true, 0555, 0755},
    };
    for (Format f : both) {
        SCOPED_TRACE(name(f));
        fs::remove_all(dest());
        fs::create_directories(dest());
        std::vector<ArchiveItem> items;
        for (const auto& c : cases)
            items.push_back(c.dir ? ArchiveItem::dir(std::string(c.path) + "/", c.mode)
                                  : ArchiveItem::file(c.path, "x", c.mode));
        // A file inside the read-only directory, listed after it.
        items.push_back(ArchiveItem::file("d_ro/inside", "in", 0644));
        auto r = unpack(f, items);
        ASSERT_TRUE(r.has_value()) << r.error().debug();
        // For d_ro this runs after a file was placed in it, so the directory must end up with its
        // expected mode and still have accepted the later entry.
        for (const auto& c : cases) EXPECT_EQ(mode_of(dest() / c.path), c.expected) << c.path;
        EXPECT_EQ(read_file(dest() / "d_ro/inside"), "in");
    }
}

TEST_F(ArchiveTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
    const std::string abs_outside = (outside() / "abs_evil").string();
    struct Case {
        const char* what;
        std::vector<ArchiveItem> items;
        ErrKind kind;
        // Set for hard links and fifos, which are tried here in tar archives alone.
        bool tar_only = false;
    };
    // Link targets are judged from the link's own directory: from d/e, ../../../target.txt climbs
    // three levels and reaches the marker in the box. A link that stays inside is still refused as
    // a path to write through, hence ThroughLink for l/evil. The hard link to d/s is subtler: ../x
    // is harmless from d, where it means x in the destination, but the same link under the name h
    // at the top would point outside.
    const std::vector<Case> cases = {
        {"parent entry", {ArchiveItem::file("../evil", "x")}, ErrKind::UnsafePath},
        {"parent inside a path", {ArchiveItem::file("a/../../evil", "x")}, ErrKind::UnsafePath},
        {"absolute entry", {ArchiveItem::file(abs_outside, "x")}, ErrKind::UnsafePath},
        {"absolute link", {ArchiveItem::symlink("l", outside().string())}, ErrKind::UnsafeLink},
        {"link above the root", {ArchiveItem::symlink("l", "..")}, ErrKind::UnsafeLink},
        {"deep link above the root",
         {ArchiveItem::symlink("d/e/l", "../../../target.txt")},
         ErrKind::UnsafeLink},
        {"climb after a name", {ArchiveItem::symlink("l", "d/../..")}, ErrKind::UnsafeLink},
        {"escaping link, then a file written through it",
         {ArchiveItem::symlink("esc", outside().string()), ArchiveItem::file("esc/evil", "x")},
         ErrKind::UnsafeLink},
        {"file written through an inner link",
         {ArchiveItem::dir("sub/"), ArchiveItem::symlink("l", "sub"),
          ArchiveItem::file("l/evil", "x")},
         ErrKind::ThroughLink},
        {"hard link to an absolute path",
         {ArchiveItem::hardlink("h", (outside() / "target.txt").string())},
         ErrKind::UnsafeLink,
         true},
        {"hard link above the root",
         {ArchiveItem::hardlink("h", "../target.txt")},
         ErrKind::UnsafeLink,
         true},
        {"hard link to a link",
         {ArchiveItem::symlink("d/s", "../x"), ArchiveItem::hardlink("h", "d/s")},
         ErrKind::UnsafeLink,
         true},
        {"fifo", {ArchiveItem::fifo("pipe")}, ErrKind::SpecialFile, true},
        {"directory then a file of its name",
         {ArchiveItem::dir("x/"), ArchiveItem::file("x", "y")},
         ErrKind::Conflict},
    };
    for (Format f : both) {
        for (const auto& c : cases) {
            if (c.tar_only && f == Format::Zip) continue;
            SCOPED_TRACE(std::string(name(f)) + ": " + c.what);
            // Wipes the whole box, not just the destination, so that a file escaping in one case
            // can't be blamed on the next. The marker has to be written again afterwards.
            fs::remove_all(outside());
            fs::create_directories(dest());
            write_file(outside() / "target.txt", "outside, untouched");
            auto r = unpack(f, c.items);
            ASSERT_FALSE(r.has_value());
            const auto* e = r.error().get_if<ArchiveError>();
            ASSERT_NE(e, nullptr) << r.error().debug();
            EXPECT_EQ(e->kind, c.kind) << r.error().debug();
            // Outside the destination the box holds what it held.
            auto seen = snapshot(outside());
            // Drops the destination and its contents from the comparison, since entries before the
            // refused one may concern it; what matters here is that the marker is the sole thing
            // left, with its bytes intact.
            std::erase_if(seen, [](const auto& kv) { return kv.first.starts_with("dest"); });
            EXPECT_EQ(seen,
                      (std::map<std::string, std::string>{{"target.txt", "outside, untouched"}}));
        }
    }
}

TEST_F(ArchiveTest, LinksAlreadyInTheDestinationAreNeverWrittenThrough) {
    fs::create_directories(outside() / "dir");
    fs::create_symlink(outside() / "target.txt", dest() / "planted");
    fs::create_symlink(outside() / "dir", dest() / "planted_dir");
    // Here the link is a parent component of the entry's path and was on disk before extraction
    // began, so checking only links created by the archive wouldn't catch it.
    auto through = unpack(Format::TarGz, {ArchiveItem::file("planted_dir/evil", "x")});
    ASSERT_FALSE(through.has_value());
    EXPECT_EQ(through.error().get_if<ArchiveError>()->kind, ErrKind::ThroughLink);
    EXPECT_TRUE(fs::is_empty(outside() / "dir"));

    // A file of the link's own name replaces the link.
    auto replaced = unpack(Format::TarGz, {ArchiveItem::file("planted", "new")});
    ASSERT_TRUE(replaced.has_value()) << replaced.error().debug();
    EXPECT_FALSE(fs::is_symlink(dest() / "planted"));
    EXPECT_EQ(read_file(dest() / "planted"), "new");
    // Opening the existing name for writing would have followed the link and overwritten this
    // file; the link has to be removed or replaced instead.
    EXPECT_EQ(read_file(outside() / "target.txt"), "outside, untouched");
}

TEST_F(ArchiveTest, HardLinksInsideAndRepeatedEntries) {
    auto r = unpack(Format::TarGz, {
                                       ArchiveItem::file("lib/a.so", "first", 0755),
                                       ArchiveItem::hardlink("lib/b.so", "lib/a.so"),
                                       ArchiveItem::file("twice", "old"),
                                       ArchiveItem::hardlink("twice_link", "twice"),
                                       ArchiveItem::file("twice", "new"),
                                   });
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(read_file(dest() / "lib/b.so"), "first");
    // True only when both names refer to the same file on disk, so a copy with equal content would
    // fail.
    EXPECT_TRUE(fs::equivalent(dest() / "lib/a.so", dest() / "lib/b.so"));
    // The later entry is a new file: the earlier one's other name keeps its bytes.
    EXPECT_EQ(read_file(dest() / "twice"), "new");
    // Truncating and rewriting twice in place would change this name too, as both shared one file.
    EXPECT_EQ(read_file(dest() / "twice_link"), "old");
}

TEST_F(ArchiveTest, FilterPicksAndMovesEntries) {
    archive::Options skip_meta;
    std::vector<std::string> seen;
    // Returning a path writes the entry there, and nullopt skips it. The paths are recorded before
    // the decision, so skipped entries appear in the list as well.
    skip_meta.filter = [&](const archive::EntryInfo& e) -> std::optional<std::string> {
        seen.push_back(e.path);
        if (e.path.starts_with("META-INF")) return std::nullopt;
        return e.path;
    };
    auto r = unpack(Format::Zip,
                    {ArchiveItem::dir("./"), ArchiveItem::file("./META-INF/MANIFEST.MF", "m"),
                     ArchiveItem::file("liblwjgl.so", "so"), ArchiveItem::file("x//y/./z", "z")},
                    skip_meta);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    // The filter sees normalised paths: the leading "./" is gone, x//y/./z arrives as x/y/z, and
    // the bare "./" entry isn't offered at all. Without this, the META-INF prefix test would miss
    // ./META-INF/MANIFEST.MF.
    EXPECT_EQ(seen, (std::vector<std::string>{"META-INF/MANIFEST.MF", "liblwjgl.so", "x/y/z"}));
    // A skipped file leaves no trace, not even its META-INF parent directory.
    EXPECT_EQ(snapshot(dest()),
              (std::map<std::string, std::string>{
                  {"liblwjgl.so", "so"}, {"x", "dir"}, {"x/y", "dir"}, {"x/y/z", "z"}}));

    fs::remove_all(dest());
    fs::create_directories(dest());
    auto stripped = unpack(Format::TarGz,
                           {ArchiveItem::dir("top/"), ArchiveItem::file("top/bin/java", "j", 0755),
                            ArchiveItem::file("loose", "dropped")},
                           {archive::strip_components(1), {}});
    ASSERT_TRUE(stripped.has_value()) << stripped.error().debug();
    // Removing one component turns top/bin/java into bin/java. Both top/ and loose have nothing
    // left after that, so they are dropped.
    EXPECT_EQ(snapshot(dest()),
              (std::map<std::string, std::string>{{"bin", "dir"}, {"bin/java", "j"}}));

    archive::Options escape;
    // The entry's own name is harmless, so the refusal has to come from checking the path that the
    // filter returned.
    escape.filter = [](const archive::EntryInfo&) { return std::optional<std::string>("../x"); };
    auto refused = unpack(Format::TarGz, {ArchiveItem::file("fine", "x")}, escape);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().get_if<ArchiveError>()->kind, ErrKind::UnsafePath);
}

TEST_F(ArchiveTest, BrokenMissingAndStoppedArchives) {
    // Starts with the zip local header signature, so the leading bytes look right and the failure
    // comes from what follows.
    write_file(file(Format::Zip), "PK\x03\x04 this is no zip at all");
    auto broken = archive::extract(file(Format::Zip), Format::Zip, dest(), ROOMY);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().get_if<ArchiveError>()->kind, ErrKind::Read);

    // A tar.gz cut short in its middle.
    test_support::write_archive(file(Format::TarGz), Format::TarGz,
                                {ArchiveItem::file("big", std::string(200000, 'q'))});
    const std::string whole = read_file(file(Format::TarGz));
    // Half of the compressed bytes leave the gzip stream without its end, which must be reported
    // as a read error and not taken for a short but complete archive.
    write_file(file(Format::TarGz), whole.substr(0, whole.size() / 2));
    auto cut = archive::extract(file(Format::TarGz), Format::TarGz, dest(), ROOMY);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().get_if<ArchiveError>()->kind, ErrKind::Read) << cut.error().debug();

    auto missing = archive::extract(tmp.path() / "none.zip", Format::Zip, dest(), ROOMY);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().get_if<ArchiveError>()->kind, ErrKind::Open);

    std::stop_source stop;
    // Stop is requested before extraction begins, so the result doesn't depend on timing.
    stop.request_stop();
    auto stopped = unpack(Format::TarGz, {ArchiveItem::file("f", "x")}, {{}, stop.get_token()});
    ASSERT_FALSE(stopped.has_value());
    // Compared with the text of cancelled(), so a stop is reported as a cancellation and not as a
    // damaged archive.
    EXPECT_EQ(stopped.error().display(), cancelled().display());
}

TEST_F(ArchiveTest, UnpackingStopsAtItsCapAndRemovesWhatItWrote) {
    write_file(dest() / "kept.txt", "there before");
    fs::create_directories(dest() / "old");
    // Highly compressible content: a few KB of archive, far more once unpacked.
    const std::string big(300000, 'z');
    const std::vector<ArchiveItem> items = {
        ArchiveItem::file("a.so", "small"),         ArchiveItem::dir("old/"),
        ArchiveItem::file("old/new/b.so", "small"), ArchiveItem::symlink("link", "a.so"),
        ArchiveItem::file("deep/er/big.so", big),   ArchiveItem::file("after.so", "never")};
    // Holds kept.txt and the empty old directory. Both failing runs below must bring the
    // destination back to exactly this.
    const auto before = snapshot(dest());
    for (Format f : both) {
        SCOPED_TRACE(name(f));
        test_support::write_archive(file(f), f, items);
        // The archive is smaller than the byte cap used next, so a limit applied to the compressed
        // size would never trigger.
        EXPECT_LT(fs::file_size(file(f)), 10000u);

        // The two small files use 10 bytes, so the 300000 bytes of big.so are what cross the cap
        // of 100000, and the error names that entry.
        auto bytes =
            archive::extract(file(f), f, dest(), {.max_bytes = 100000, .max_entries = 100});
        ASSERT_FALSE(bytes.has_value());
        const auto* e = bytes.error().get_if<ArchiveError>();
        ASSERT_NE(e, nullptr) << bytes.error().debug();
        EXPECT_EQ(e->kind, ErrKind::TooLarge);
        EXPECT_EQ(e->entry, "deep/er/big.so");
        // Undoing has to tell created from existing: old/new, the link and deep go away, while old
        // stays although the archive lists it too.
        EXPECT_EQ(snapshot(dest()), before);

        // The byte limit is roomy here, so the count alone can fail: six entries against a cap of
        // three.
        auto entries =
            archive::extract(file(f), f, dest(), {.max_bytes = 1u << 30, .max_entries = 3});
        ASSERT_FALSE(entries.has_value());
        EXPECT_EQ(entries.error().get_if<ArchiveError>()->kind, ErrKind::TooLarge);
        EXPECT_EQ(snapshot(dest()), before);

        // Exactly at the cap is still fine.
        auto fits = archive::extract(file(f), f, dest(),
                                     {.max_bytes = 300000 + 2 * 5 + 5, .max_entries = 6});
        // The contents add up to 5 + 5 + 300000 + 5 = 300015 bytes, which equals the cap, so the
        // link's target text isn't counted. All six listed entries count, but implied parents such
        // as deep/er don't, or the limit of 6 would be exceeded.
        ASSERT_TRUE(fits.has_value()) << fits.error().debug();
        EXPECT_EQ(read_file(dest() / "deep/er/big.so"), big);
        // The successful run leaves its files behind, so the starting state is rebuilt to match
        // the earlier snapshot for the next format.
        fs::remove_all(dest());
        fs::create_directories(dest());
        write_file(dest() / "kept.txt", "there before");
        fs::create_directories(dest() / "old");
    }
}

// Unpacking from a descriptor reads the file it was opened on from its start, after
// whatever read it before, whatever is renamed to its path meanwhile.
TEST_F(ArchiveTest, ADescriptorUnpacksTheFileItWasOpenedOn) {
    for (Format f : both) {
        SCOPED_TRACE(name(f));
        test_support::write_archive(file(f), f, {ArchiveItem::file("checked.so", "checked")});
        const fs::path other = tmp.path() / "other";
        test_support::write_archive(other, f, {ArchiveItem::file("swapped.so", "swapped")});
        files::Fd fd(::open(file(f).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd.get(), 0);
        char head[16];
        // Moves the descriptor's offset 16 bytes in, so extraction succeeds only if it goes back
        // to the start instead of reading from the current position.
        ASSERT_EQ(::read(fd.get(), head, sizeof head), static_cast<ssize_t>(sizeof head));
        // The path now names the swapped archive, while the open descriptor still refers to the
        // first one. Reopening by path would unpack swapped.so.
        fs::rename(other, file(f));

        auto st = archive::extract_fd(fd.get(), f, dest(), ROOMY);
        ASSERT_TRUE(st.has_value()) << st.error().debug();
        EXPECT_EQ(snapshot(dest()),
                  (std::map<std::string, std::string>{{"checked.so", "checked"}}));
        // Still the caller's, and usable again.
        auto again = archive::extract_fd(fd.get(), f, dest(), {.max_bytes = 3, .max_entries = 10});
        // The 7 bytes of "checked" exceed the cap of 3. Getting TooLarge, and not a read error,
        // shows that the descriptor was still open and was read from the start again.
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().get_if<ArchiveError>()->kind, ErrKind::TooLarge);
        fs::remove_all(dest());
        fs::create_directories(dest());
    }
}
