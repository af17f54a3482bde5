/*
 * Pins down how pack.toml, index.toml and metafile texts become structs, and the exact wording of
 * what is reported when they do not. Each reader takes a whole document as a string and gives back
 * either the struct or an error, so the tests need no server and touch the disk only for the
 * example pack. Accepted inputs are checked field by field, with absent optional keys told apart
 * from defaulted ones. Rejected inputs sit in tables that pair a document with a piece of the
 * expected message. The last two tests cover the hash format names and the texts of PackwizError.
 */
#include "shared/packwiz/model.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace shared::packwiz::model;
using shared::files::HashAlgo;

std::string model_example(const std::string& rel) {
    return test_support::read_file(fs::path(VORN_FIXTURES_DIR) / "packwiz" / "example-pack" / rel);
}

std::string error_text(const shared::Error& e) {
    return e.display();
}

TEST(PackwizModel, ReadsTheExamplePack) {
    auto pack = read_pack_toml(model_example("pack.toml"));
    ASSERT_TRUE(pack) << pack.error().debug();
    EXPECT_EQ(pack->name, "packwiz Example Pack");
    EXPECT_EQ(pack->author, "comp500");
    EXPECT_EQ(pack->version, "1.0.0");
    EXPECT_EQ(pack->pack_format, "packwiz:1.1.0");
    EXPECT_EQ(pack->index.file, "index.toml");
    EXPECT_EQ(pack->index.hash_format, "sha256");
    EXPECT_EQ(pack->index.hash, "29bcf953b90081730cd8a32cc4d855ab6ad96685c3aeea6ed033dc4f04d390ac");
    // Compares the whole map, so an extra or lost entry fails as well as a wrong version.
    EXPECT_EQ(pack->versions,
              (std::map<std::string, std::string>{{"minecraft", "1.19"}, {"quilt", "0.17.0"}}));

    auto index = read_index_toml(model_example("index.toml"));
    ASSERT_TRUE(index) << index.error().debug();
    EXPECT_EQ(index->hash_format, "sha256");
    ASSERT_EQ(index->files.size(), 3u);
    EXPECT_EQ(index->files[0].file, "LICENSE");
    EXPECT_FALSE(index->files[0].metafile);
    // The index-wide sha256 is not copied into the entry. Whoever checks an entry's hash has to
    // fall back to the index's format.
    EXPECT_EQ(index->files[0].hash_format, std::nullopt);
    EXPECT_EQ(index->files[1].file, "mods/borderless-mining.pw.toml");
    EXPECT_TRUE(index->files[1].metafile);
    EXPECT_EQ(index->files[2].hash,
              "d580e87dd3fbea1d9bd98da604ff9ed7de782565e507a113031f0555763901aa");

    auto mining = read_metafile(model_example("mods/borderless-mining.pw.toml"));
    ASSERT_TRUE(mining) << mining.error().debug();
    EXPECT_EQ(mining->name, "Borderless Mining");
    EXPECT_EQ(mining->filename, "borderless-mining-1.1.5+1.19.jar");
    EXPECT_EQ(mining->side, Side::client);
    EXPECT_EQ(mining->download.url,
              "https://cdn.modrinth.com/data/kYq5qkSL/versions/1.1.5+1.19/"
              "borderless-mining-1.1.5%2B1.19.jar");
    EXPECT_EQ(mining->download.hash_format, "sha1");
    EXPECT_EQ(mining->download.hash, "08f98e28057a0fbdb288c947b7871def4b18b176");
    // A metafile with a direct URL has no mode, and the one below is the reverse: a mode and no
    // URL. Both parse, so deciding whether a file can be downloaded is left to the caller.
    EXPECT_EQ(mining->download.mode, std::nullopt);

    auto clip = read_metafile(model_example("mods/screenshot-to-clipboard-fabric.pw.toml"));
    ASSERT_TRUE(clip) << clip.error().debug();
    EXPECT_EQ(clip->side, Side::both);
    EXPECT_EQ(clip->download.url, std::nullopt);
    EXPECT_EQ(clip->download.mode, "metadata:curseforge");
}

TEST(PackwizModel, PackTomlPresenceOfKeys) {
    // This fragment opens the [index] table, so top-level keys must come before it, and anything
    // appended directly after it still belongs to [index].
    const std::string index = "[index]\nfile = \"i.toml\"\nhash-format = \"sha1\"\nhash = \"ab\"\n";
    auto minimal =
        read_pack_toml("name = \"p\"\n" + index + "[versions]\nminecraft = \"1.20.1\"\n");
    ASSERT_TRUE(minimal) << minimal.error().debug();
    EXPECT_EQ(minimal->author, std::nullopt);
    EXPECT_EQ(minimal->version, std::nullopt);
    EXPECT_EQ(minimal->pack_format, std::nullopt);

    // The [versions] table must exist but may be empty. A pack without a Minecraft version
    // therefore passes the parser, and PackwizError has its own kind for that case.
    auto empty_versions = read_pack_toml("name = \"p\"\n" + index + "[versions]\n");
    ASSERT_TRUE(empty_versions) << empty_versions.error().debug();
    EXPECT_TRUE(empty_versions->versions.empty());

    // Unknown keys at any level are ignored.
    auto extra = read_pack_toml("name = \"p\"\nzzz = 5\n" + index +
                                "unknown = [1, 2]\n[versions]\nminecraft = \"1.20.1\"\n[options]\n"
                                "x = true\n");
    ASSERT_TRUE(extra) << extra.error().debug();

    struct Case {
        std::string text;
        // Searched for as a substring, so a row fixes the part that matters and leaves the rest of
        // the message open.
        std::string message_part;
    };
    // The rows cover missing keys, values of the wrong type, broken or duplicate TOML, and an
    // index that is neither a table nor a full array. A nested value is reported with its dotted
    // key, as in `versions.minecraft`.
    const Case rejected[] = {
        {"name = \"p\"\n" + index, "missing field `versions`"},
        {index + "[versions]\n", "missing field `name`"},
        {"name = \"p\"\n[versions]\n", "missing field `index`"},
        {"name = \"p\"\n[index]\nfile = \"i\"\nhash = \"ab\"\n[versions]\n",
         "missing field `hash-format`"},
        {"name = 5\n" + index + "[versions]\n", "invalid type: integer, expected a string"},
        {"name = \"p\"\n" + index + "[versions]\nminecraft = 1.2\n",
         "invalid type: float, expected a string for key `versions.minecraft`"},
        {"name = \"p\"\nname = \"q\"\n" + index + "[versions]\n", "TOML parse error"},
        {"name = \"p\"\n" + index + "[versions]\n[versions]\n", "TOML parse error"},
        {"name = \"p\n", "TOML parse error"},
        {"name = \"p\"\nindex = [\"i.toml\", \"sha1\"]\n[versions]\n",
         "invalid length 2, expected struct IndexRef with 3 elements"},
        {"name = \"p\"\nindex = \"i.toml\"\n[versions]\n",
         "invalid type: string, expected struct IndexRef"},
    };
    for (const auto& c : rejected) {
        auto r = read_pack_toml(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(error_text(r.error()).find(c.message_part), std::string::npos)
            << c.text << " gave " << error_text(r.error());
        // Syntax errors and well-formed documents of the wrong shape share one error type, so
        // callers need to test for only one.
        EXPECT_NE(r.error().get_if<TomlError>(), nullptr);
    }
}

TEST(PackwizModel, RecordsInArrayForm) {
    // A record may also be written as an array whose elements are taken by position. For the index
    // reference the order is file, hash-format, hash, and all three are needed.
    auto pack = read_pack_toml(
        "name = \"p\"\nindex = [\"i.toml\", \"sha256\", \"cafe\"]\n[versions]\nminecraft = "
        "\"1\"\n");
    ASSERT_TRUE(pack) << pack.error().debug();
    EXPECT_EQ(pack->index.file, "i.toml");
    EXPECT_EQ(pack->index.hash_format, "sha256");
    EXPECT_EQ(pack->index.hash, "cafe");

    // The order for an index entry is file, hash, hash-format, metafile, which differs from the
    // index reference in placing the hash second. The last two may be left off: the first entry
    // stops after its hash and gets metafile = false.
    auto index = read_index_toml(
        "hash-format = \"sha1\"\nfiles = [[\"a\", \"h\"], [\"b\", \"h\", "
        "\"sha512\", true]]\n");
    ASSERT_TRUE(index) << index.error().debug();
    ASSERT_EQ(index->files.size(), 2u);
    EXPECT_FALSE(index->files[0].metafile);
    EXPECT_EQ(index->files[1].hash_format, "sha512");
    EXPECT_TRUE(index->files[1].metafile);

    // One element is too few because the hash is required. The message still names the full count
    // of 4, not the minimum of 2.
    auto short_file = read_index_toml("hash-format = \"sha1\"\nfiles = [[\"a\"]]\n");
    ASSERT_FALSE(short_file);
    EXPECT_NE(error_text(short_file.error())
                  .find("invalid length 1, expected struct IndexFile with 4 elements"),
              std::string::npos);
}

TEST(PackwizModel, IndexToml) {
    // A missing files list is read as an empty one, so hash-format alone makes a complete index.
    auto only_format = read_index_toml("hash-format = \"sha256\"\n");
    ASSERT_TRUE(only_format) << only_format.error().debug();
    EXPECT_TRUE(only_format->files.empty());

    // The first entry sets metafile to false and the second leaves it out; both must read as
    // false. The unknown key in the second entry is ignored.
    auto plain = read_index_toml(
        "hash-format = \"sha256\"\n[[files]]\nfile = \"a\"\nhash = \"1\"\nmetafile = false\n"
        "[[files]]\nfile = \"b\"\nhash = \"2\"\nhash-format = \"sha1\"\nwhatever = 3\n");
    ASSERT_TRUE(plain) << plain.error().debug();
    ASSERT_EQ(plain->files.size(), 2u);
    EXPECT_FALSE(plain->files[0].metafile);
    EXPECT_FALSE(plain->files[1].metafile);
    EXPECT_EQ(plain->files[1].hash_format, "sha1");

    // When an entry is at fault the message can name its position, counted from zero, as in
    // `files[0].metafile`. A files value that is no list and a list element that is no record give
    // different messages.
    const std::pair<std::string, std::string> rejected[] = {
        // Entries naming their own format do not make the index's optional.
        {"[[files]]\nfile = \"a\"\nhash = \"1\"\nhash-format = \"sha1\"\n",
         "missing field `hash-format`"},
        {"hash-format = \"sha1\"\n[[files]]\nfile = \"a\"\n", "missing field `hash`"},
        {"hash-format = \"sha1\"\n[[files]]\nfile = \"a\"\nhash = \"1\"\nmetafile = \"yes\"\n",
         "invalid type: string, expected a boolean for key `files[0].metafile`"},
        {"hash-format = \"sha1\"\nfiles = \"a\"\n", "expected a sequence"},
        {"hash-format = \"sha1\"\nfiles = [5]\n", "expected struct IndexFile"},
    };
    for (const auto& [text, part] : rejected) {
        auto r = read_index_toml(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(error_text(r.error()).find(part), std::string::npos)
            << text << " gave " << error_text(r.error());
    }
}

TEST(PackwizModel, Metafile) {
    // Holds only top-level keys, so a `side` line can follow it directly. It has to come before
    // the [download] header, or it would become a key of that table.
    const std::string head = "name = \"M\"\nfilename = \"m.jar\"\n";
    // Without a side the mod counts for both. A URL with no hash or hash format is accepted here,
    // and the absent values stay empty.
    auto no_side = read_metafile(head + "[download]\nurl = \"https://x/m.jar\"\n");
    ASSERT_TRUE(no_side) << no_side.error().debug();
    EXPECT_EQ(no_side->side, Side::both);
    EXPECT_EQ(no_side->download.url, "https://x/m.jar");
    EXPECT_EQ(no_side->download.hash_format, std::nullopt);

    // The [download] table itself is required, but none of its keys are. An empty one parses into
    // four empty optionals, while leaving out the header is an error, as the first rejected row
    // shows.
    auto empty_download = read_metafile(head + "side = \"server\"\n[download]\n");
    ASSERT_TRUE(empty_download) << empty_download.error().debug();
    EXPECT_EQ(empty_download->side, Side::server);
    EXPECT_FALSE(empty_download->download.url || empty_download->download.hash ||
                 empty_download->download.hash_format || empty_download->download.mode);

    // A side may also be a table with a single key that names the variant and an empty table as
    // its value.
    auto table_side = read_metafile(head + "side = { client = {} }\n[download]\n");
    ASSERT_TRUE(table_side) << table_side.error().debug();
    EXPECT_EQ(table_side->side, Side::client);

    // Variant names are case-sensitive, and an empty string is an unknown variant, not a missing
    // side that would default to both. A side table with two keys is refused because it names no
    // single variant.
    const std::pair<std::string, std::string> rejected[] = {
        {head, "missing field `download`"},
        {head + "side = \"Client\"\n[download]\n",
         "unknown variant `Client`, expected one of `client`, `server`, `both`"},
        {head + "side = \"\"\n[download]\n", "unknown variant ``"},
        {head + "side = { client = 1, server = 2 }\n[download]\n", "invalid type: table"},
        {head + "[download]\nurl = 7\n", "for key `download.url`"},
        {"name = \"M\"\n[download]\n", "missing field `filename`"},
        {"name = \"M\"\nfilename = \"m.jar\"\ndownload = 3\n", "expected struct MetaDownload"},
    };
    for (const auto& [text, part] : rejected) {
        auto r = read_metafile(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(error_text(r.error()).find(part), std::string::npos)
            << text << " gave " << error_text(r.error());
    }
}

TEST(PackwizModel, HashFormats) {
    EXPECT_EQ(map_hash_format("sha1"), HashAlgo::sha1);
    EXPECT_EQ(map_hash_format("sha256"), HashAlgo::sha256);
    EXPECT_EQ(map_hash_format("sha512"), HashAlgo::sha512);
    // Names must match exactly: other letter case, an empty name or a trailing space is refused,
    // not normalised. "md5" is refused as well, being outside the three formats above.
    for (const char* bad : {"Sha256", "SHA1", "", "md5", "sha256 "}) {
        auto r = map_hash_format(bad);
        ASSERT_FALSE(r) << bad;
        const auto* e = r.error().get_if<PackwizError>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, PackwizError::Kind::UnknownHashFormat);
        // The message repeats the name unchanged, so the stray space in "sha256 " stays in the
        // text and the empty name leaves nothing after the colon.
        EXPECT_EQ(r.error().display(), std::string("Unknown hash format: ") + bad);
    }
}

// Compares complete strings, unlike the substring checks above, so any change to the wording or
// punctuation of these errors shows up here.
TEST(PackwizModel, ErrorTexts) {
    struct Case {
        PackwizError error;
        std::string display;
        std::string debug;
    };
    // Display text inserts values raw, while debug text quotes and escapes them: the name x"y is
    // shown as it is in the first and as "x\"y" in the second. The debug form also depends on the
    // kind: named fields in braces, a lone value in parentheses, or just the name when there is
    // nothing to carry.
    const Case cases[] = {
        {PackwizError::curseforge_unsupported("mods/a.pw.toml"),
         "CurseForge metadata-only mod is not supported (no direct download URL): mods/a.pw.toml",
         "CurseForgeUnsupported { file: \"mods/a.pw.toml\" }"},
        {PackwizError::missing_download("m.pw.toml"),
         "Metafile is missing a download URL or hash: m.pw.toml",
         "MissingDownload { file: \"m.pw.toml\" }"},
        {PackwizError::unsupported_loader("quilt"), "Unsupported loader in pack.toml: quilt",
         "UnsupportedLoader { name: \"quilt\" }"},
        {PackwizError::missing_minecraft_version(), "pack.toml lists no Minecraft version",
         "MissingMinecraftVersion"},
        {PackwizError::index_hash_mismatch("aa", "bb"),
         "index.toml hash mismatch (expected aa, got bb)",
         "IndexHashMismatch { expected: \"aa\", actual: \"bb\" }"},
        {PackwizError::unknown_hash_format("x\"y"), "Unknown hash format: x\"y",
         "UnknownHashFormat(\"x\\\"y\")"},
        {PackwizError::duplicate_path("mods/a.jar"), "Duplicate install path in pack: mods/a.jar",
         "DuplicatePath(\"mods/a.jar\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_display(c.error), c.display);
        EXPECT_EQ(error_debug(c.error), c.debug);
    }
}

}  // namespace
