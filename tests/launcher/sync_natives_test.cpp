// Unpacking native jars into the natives directory.
#include <gtest/gtest.h>

#include <functional>

#include "launcher/version/sync.hpp"
#include "shared/adaptive_download/errors.hpp"
#include "shared/archive.hpp"
#include "shared/base/json.hpp"
#include "shared/files/hashing.hpp"
#include "support/archive_builder.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::version::sync;
using test_support::ArchiveItem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Has the shape of a SHA-1 but is not computed from any jar. Extraction with an empty check list
// still succeeds against it, because the digest is compared only for jars named in the check
// entries.
const std::string NATIVES_SHA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Goes through the JSON parser, so the classifiers are read as they would be from real metadata.
// Only the macOS classifier takes `sha`. Both strings are spliced in raw, so they must not need
// JSON escaping.
Library native_library(const std::string& artifact, const std::string& sha = NATIVES_SHA) {
    auto r = shared::json::from_str<Library>(R"({"name": "g:)" + artifact + R"(:1",
        "natives": {"osx": "natives-osx", "linux": "natives-linux"},
        "downloads": {"classifiers": {
          "natives-osx": {"sha1": ")" + sha + R"(", "url": "http://127.0.0.1:1/o.jar"},
          "natives-linux": {"sha1": ")" + NATIVES_SHA +
                                             R"(", "url": "http://127.0.0.1:1/l.jar"}}}})");
    EXPECT_TRUE(r) << r.error().debug();
    return *r;
}

// Writes a jar, then turns the "\x01" of the marked names into a NUL, which the
// writer cannot take.
void write_jar(const fs::path& jar, const std::vector<ArchiveItem>& items) {
    fs::create_directories(jar.parent_path());
    test_support::write_archive(jar, shared::archive::Format::Zip, items);
    std::string bytes = read_file(jar);
    // A zip stores each name in the local header and again in the central directory, so the loop
    // patches every occurrence. Swapping one byte for another keeps name lengths and offsets
    // valid, and the CRC covers only the contents. For "nul\x01" the byte changed is at + 3, after
    // which the mark no longer matches and the search moves on.
    for (const std::string mark : {"nul\x01", "hidden\x01"})
        for (auto at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at))
            bytes[at + mark.size() - 1] = '\0';
    write_file(jar, bytes);
}

// Lists everything below root as relative paths, with "@" after links and "/" after directories.
// The link test comes first because is_directory follows links and would report a link to a
// directory as a plain one. A missing root throws.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it)
        out.insert(fs::relative(it->path(), root).generic_string() + (it->is_symlink()     ? "@"
                                                                      : it->is_directory() ? "/"
                                                                                           : ""));
    return out;
}

}  // namespace

TEST(SyncNatives, OnlyTheGoodEntriesOfAHostileJarLand) {
    TempDir dir;
    // The natives directory lies two levels down so that climbing entries have somewhere visible
    // to land: "../escape.dylib" would end up in "natives", and the three-step "nul" entry in the
    // temporary root.
    const fs::path libs = dir.path() / "libraries", natives = dir.path() / "natives" / "1.20.1";
    const fs::path box = dir.path() / "box";
    // This directory is the target of both the absolute entry and the "link" entry. Its listing
    // must still be just this file afterwards.
    write_file(box / "keep.txt", "outside");
    const Library lib = native_library("nat");
    const fs::path jar = *lib.get_os_native_path(libs, "osx", "x86_64");
    // Links are dropped whatever they point at: "inner" stays within the directory and is still
    // absent from the expected tree. A name holding a NUL is dropped whole, not cut short at the
    // NUL.
    write_jar(jar, {
                       ArchiveItem::file("liblwjgl.dylib", "native code"),
                       ArchiveItem::file("../escape.dylib", "x"),
                       ArchiveItem::file("a/../../escape2.dylib", "x"),
                       ArchiveItem::file((box / "abs.dylib").string(), "x"),
                       ArchiveItem::file("nul\x01/../../../escape3", "x"),
                       ArchiveItem::file("hidden\x01.txt", "x"),
                       ArchiveItem::symlink("link", box.string()),
                       ArchiveItem::symlink("inner", "liblwjgl.dylib"),
                       ArchiveItem::dir("META-INF/"),
                       ArchiveItem::file("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"),
                       ArchiveItem::file("org/lwjgl/deep/libx.dylib", "deep"),
                   });
    // The Linux jar is not this system's and is never opened.
    write_file(libs / "unrelated.jar", "not a zip");

    // The second run unpacks over the files of the first, so existing files and directories must
    // neither fail the call nor change the result.
    for (int run = 0; run < 2; ++run) {
        // The second library has no natives and adds nothing. With no check entries the jar is
        // unpacked without a digest comparison.
        auto st = extract_natives({lib, Library{.name = "g:plain:1"}}, libs, natives, {});
        ASSERT_TRUE(st) << st.error().debug();
        // An exact comparison, so one extra or missing entry fails. The "org/" levels have no
        // entries of their own in the jar and are created for the file below them.
        EXPECT_EQ(
            tree(natives),
            (std::set<std::string>{"liblwjgl.dylib", "META-INF/", "META-INF/MANIFEST.MF", "org/",
                                   "org/lwjgl/", "org/lwjgl/deep/", "org/lwjgl/deep/libx.dylib"}));
        EXPECT_EQ(read_file(natives / "liblwjgl.dylib"), "native code");
        EXPECT_EQ(tree(box), (std::set<std::string>{"keep.txt"}));
        EXPECT_EQ(tree(dir.path()).count("escape.dylib"), 0u);
        EXPECT_EQ(tree(dir.path() / "natives").count("escape.dylib"), 0u);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "escape.dylib"));
    EXPECT_FALSE(fs::exists(dir.path() / "natives" / "escape.dylib"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape3"));
}

TEST(SyncNatives, MissingOrDamagedJarsFailAndOthersAreLeftAlone) {
    TempDir dir;
    const fs::path libs = dir.path() / "libraries", natives = dir.path() / "natives" / "x";
    const Library lib = native_library("nat");
    const fs::path jar = *lib.get_os_native_path(libs, "osx", "x86_64");
    // Not there: the sync skipped it (no URL) or a download went wrong.
    EXPECT_FALSE(extract_natives({lib}, libs, natives, {}));
    // Starts with the signature of a zip entry but has no central directory, so the failure comes
    // from reading the archive and not from a missing file.
    write_file(jar, "PK\x03\x04 broken");
    EXPECT_FALSE(extract_natives({lib}, libs, natives, {}));
    // A library without natives for this system, or whose classifier has no
    // download, extracts nothing and needs no file.
    auto other = shared::json::from_str<Library>(R"({"name": "g:n:1",
        "natives": {"linux": "natives-linux", "osx": "natives-osx"},
        "downloads": {"classifiers": {"natives-linux": {"sha1": ")" +
                                                 NATIVES_SHA + R"(", "url": "u"}}}})");
    ASSERT_TRUE(other);
    // Shows that a call with nothing to extract does not clear the directory, and gives tree() a
    // root to walk.
    write_file(natives / "stale.dylib", "from an earlier sync");
    auto st = extract_natives({*other}, libs, natives, {});
    ASSERT_TRUE(st) << st.error().debug();
    EXPECT_EQ(tree(natives), (std::set<std::string>{"stale.dylib"}));
}

// The jar is hashed again through the descriptor it is unpacked from: one that is no
// longer the checked file (replaced at its path since) is refused before anything of
// it lands, and a link at the path is not followed.
TEST(SyncNatives, AJarThatIsNotTheCheckedOneIsRefused) {
    TempDir dir;
    const fs::path libs = dir.path() / "libraries", natives = dir.path() / "natives" / "x";
    const fs::path good = dir.path() / "good.jar", other = dir.path() / "other.jar";
    test_support::write_archive(good, shared::archive::Format::Zip,
                                {ArchiveItem::file("libgood.dylib", "good")});
    test_support::write_archive(other, shared::archive::Format::Zip,
                                {ArchiveItem::file("libother.dylib", "other")});
    // Here the digest has to be the real one of good.jar, since the check entries built from this
    // library are enforced during extraction.
    const std::string sha =
        shared::files::hash_bytes(read_file(good), shared::files::HashAlgo::sha1);
    const Library lib = native_library("nat", sha);
    const fs::path jar = *lib.get_os_native_path(libs, "osx", "x86_64");
    const auto checked = lib.get_check_entries(libs, std::pair{"osx", "x86_64"});
    // Two classifiers are declared but only the one for the requested system yields an entry. Its
    // path must equal the jar's, or the extraction could not be matched with its check.
    ASSERT_EQ(checked.size(), 1u);
    ASSERT_EQ(checked[0].path, jar);

    fs::create_directories(jar.parent_path());
    fs::copy_file(good, jar);
    // The accepted case comes first, so the refusals below can be put down to the swapped file and
    // not to the setup.
    auto st = extract_natives({lib}, libs, natives, checked);
    ASSERT_TRUE(st) << st.error().debug();
    EXPECT_EQ(tree(natives), (std::set<std::string>{"libgood.dylib"}));
    // Clears what the accepted run unpacked. Otherwise libgood.dylib would still be there and the
    // final checks would fail for the wrong reason.
    fs::remove_all(natives);

    struct Case {
        const char* what;
        std::function<void()> plant;
        bool mismatch;  // else refused as no regular file
    };
    // The link leads to bytes with the right digest, so a hash alone would accept it. It has to be
    // refused for being a link, which is why no HashMismatch is expected there.
    const Case cases[] = {
        {"another jar", [&] { fs::copy_file(other, jar); }, true},
        {"a link to the checked one", [&] { fs::create_symlink(good, jar); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both copy_file and create_symlink fail when the target exists, so the path is freed
        // first. Removing a link leaves good.jar itself in place.
        fs::remove(jar);
        c.plant();
        auto refused = extract_natives({lib}, libs, natives, checked);
        ASSERT_FALSE(refused);
        const auto* mismatch = refused.error().get_if<shared::adaptive_download::HashMismatch>();
        EXPECT_EQ(mismatch != nullptr, c.mismatch) << refused.error().debug();
        if (mismatch) {
            EXPECT_EQ(mismatch->path, jar);
            EXPECT_EQ(mismatch->expected, sha);
        }
        EXPECT_FALSE(fs::exists(natives / "libother.dylib"));
        EXPECT_FALSE(fs::exists(natives / "libgood.dylib"));
    }
}
