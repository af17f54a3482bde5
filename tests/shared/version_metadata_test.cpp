// Reading and writing version metadata documents, and reading them from disk.
#include <gtest/gtest.h>

#include "shared/paths/paths.hpp"
#include "shared/version/version_manifest.hpp"
#include "shared/version/version_metadata.hpp"
#include "support/fixtures.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::version::version_metadata;
using shared::version::version_manifest::MetadataInfo;

namespace {

using test_support::mojang_version_text;

Result<VersionMetadata> parse(std::string_view text) {
    return json::from_str<VersionMetadata>(text);
}

// A document that parses gives "<ok>", which equals none of the expected errors, so an unexpected
// success fails its row instead of reaching for an error that isn't there.
std::string metadata_error_of(std::string_view text) {
    auto r = parse(text);
    return r ? std::string("<ok>") : r.error().display();
}

// A minimal valid document with `extra` spliced in before its last key.
std::string doc(std::string_view extra) {
    // The doubled braces are fmt's escape for literal ones; the single {} takes extra, which must
    // bring its own trailing comma. The text before it is 30 characters long, so extra starts at
    // column 31, and the columns expected further down count from there.
    return fmt::format(R"({{"id": "x", "mainClass": "M", {} "libraries": []}})", extra);
}

}  // namespace

// The loop checks what the four documents share, and the blocks after it pin values of one newer
// and one older document. An ASSERT leaves the test at once, so the unchecked dereferences after
// the loop are reached only when the same texts have already parsed.
TEST(VersionMetadataRead, RealDocumentsParse) {
    for (const char* v : {"1.21.1", "1.20.1", "1.12.2", "1.7.10"}) {
        auto m = parse(mojang_version_text(v));
        ASSERT_TRUE(m) << v << ": " << m.error().display();
        EXPECT_EQ(m->id, v);
        EXPECT_EQ(m->main_class, "net.minecraft.client.main.Main");
        EXPECT_FALSE(m->inherits_from);
        EXPECT_TRUE(m->asset_index);
        ASSERT_TRUE(m->downloads && m->downloads->client);
    }
    auto modern = *parse(mojang_version_text("1.21.1"));
    EXPECT_EQ(modern.libraries.size(), 97u);
    // 1.21.1 carries argument lists and no minecraftArguments, while 1.12.2 below has no lists;
    // get_arguments chooses its source by this difference.
    ASSERT_TRUE(modern.arguments);
    EXPECT_FALSE(modern.minecraft_arguments);
    EXPECT_EQ(modern.java_version->major_version, 21u);

    auto legacy = *parse(mojang_version_text("1.12.2"));
    EXPECT_FALSE(legacy.arguments);
    EXPECT_EQ(legacy.java_version->major_version, 8u);
    // The asset index has an id of its own: version 1.12.2 uses index 1.12, so the version id
    // can't stand in for it.
    EXPECT_EQ(legacy.asset_index->id, "1.12");
    EXPECT_EQ(legacy.asset_index->sha1, "a21e1ded1a24ea1548dd8db0cf30b6acb02655a9");
    EXPECT_EQ(legacy.downloads->client->sha1, "0f275bc1547d01fa5f56ba34bdc87d981ee12daf");
    EXPECT_EQ(legacy.downloads->client->url,
              "https://piston-data.mojang.com/v1/objects/0f275bc1547d01fa5f56ba34bdc87d981ee12daf/"
              "client.jar");
    // The search stops at the first library with this name, and the checks below describe that
    // entry. The comparison with end() must come before the dereference.
    auto platform = std::find_if(legacy.libraries.begin(), legacy.libraries.end(), [](auto& l) {
        return l.name == "org.lwjgl.lwjgl:lwjgl-platform:2.9.4-nightly-20150209";
    });
    ASSERT_NE(platform, legacy.libraries.end());
    ASSERT_TRUE(platform->rules);
    ASSERT_EQ(platform->rules->size(), 2u);
    EXPECT_EQ((*platform->rules)[1].action, "disallow");
    EXPECT_EQ((*platform->rules)[1].os->name, "osx");
    EXPECT_EQ(platform->natives->at("osx"), "natives-osx");
    EXPECT_EQ(platform->downloads->classifiers->size(), 3u);
}

TEST(VersionMetadataRead, MinimalDocumentWritesAllKeysCompactly) {
    auto m = parse(R"({"id": "x", "mainClass": "M", "libraries": []})");
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_FALSE(m->arguments || m->asset_index || m->downloads || m->java_version ||
                 m->inherits_from || m->minecraft_arguments);
    // The writer puts null for an absent optional instead of dropping the key, and it follows a
    // fixed key order: the input has id first, yet the output starts with arguments and puts
    // inheritsFrom and minecraftArguments after mainClass.
    EXPECT_EQ(to_json_string(*m),
              R"({"arguments":null,"assetIndex":null,"downloads":null,"id":"x","javaVersion":null,)"
              R"("libraries":[],"mainClass":"M","inheritsFrom":null,"minecraftArguments":null})");
}

// Positions are part of the expected text. A missing field is reported at the object's closing
// brace: the first document is 29 characters long, hence column 29. A duplicate is reported after
// its second value, so the second "id": "x" gives column 21. MainClass counts as an unknown key,
// which leaves mainClass missing.
TEST(VersionMetadataRead, BadDocumentsFailWithTheReadersText) {
    // An argument is either a string or an object, and when neither form fits the reader gives
    // this one text without the inner cause. Its position is the end of the whole element:
    // {"value": "a"} in the game list runs from column 54 to 67, and 67 is reported.
    constexpr const char* VA = "data did not match any variant of untagged enum VariableArgument";
    struct Case {
        std::string doc;
        // A wrong type is placed at the end of the value: majorVersion 17.0 fills columns 63 to
        // 66, hence 66. A float is refused even when it is whole, and is printed without its
        // fraction.
        std::string error;
    } cases[] = {
        {R"({"id": "x", "mainClass": "M"})", "missing field `libraries` at line 1 column 29"},
        {R"({"id": "x", "mainClass": "M", "libraries": null})",
         "invalid type: null, expected a sequence at line 1 column 47"},
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"id": "x", "MainClass": "M", "libraries": []})",
         "missing field `mainClass` at line 1 column 46"},
        {R"({"id": "x", "id": "x", "mainClass": "M", "libraries": []})",
         "duplicate field `id` at line 1 column 21"},
        {doc(R"("inheritsFrom": null, "inheritsFrom": "p",)"),
         "duplicate field `inheritsFrom` at line 1 column 71"},
        {doc(R"("javaVersion": {"majorVersion": 17.0},)"),
         "invalid type: floating point `17`, expected u64 at line 1 column 66"},
        {doc(R"("javaVersion": {"majorVersion": "17"},)"),
         "invalid type: a string, expected u64 at line 1 column 66"},
        {doc(R"("javaVersion": {"majorVersion": -1},)"),
         "invalid value: integer `-1`, expected u64 at line 1 column 64"},
        {doc(R"("arguments": {"game": [{"value": "a"}], "jvm": []},)"),
         std::string(VA) + " at line 1 column 67"},
        {doc(R"("arguments": {"game": [{"value": 1, "rules": []}], "jvm": []},)"),
         std::string(VA) + " at line 1 column 78"},
        {doc(R"("arguments": {"game": [{"value": ["a", 1], "rules": []}], "jvm": []},)"),
         std::string(VA) + " at line 1 column 85"},
        {doc(R"("arguments": {"game": [{"value": "a", "value": "b", "rules": []}], "jvm": []},)"),
         std::string(VA) + " at line 1 column 94"},
        {doc(R"("arguments": {"game": [], "jvm": [null]},)"),
         std::string(VA) + " at line 1 column 68"},
        {doc(R"("arguments": {"game": [], "jvm": [7]},)"),
         std::string(VA) + " at line 1 column 65"},
        {doc(R"("arguments": {"game": [{"value": "a", "rules": [{"action": "allow",
              "features": {"f": 1}}]}], "jvm": []},)"),
         std::string(VA) + " at line 2 column 37"},
        {R"({"id": "x", "mainClass": "M", "libraries": [{"name": "a:b:c", "rules": [
              {"action": "allow", "features": {"f": 1}}]}]})",
         "invalid type: integer `1`, expected a boolean at line 2 column 53"},
        {R"({"id": "x", "mainClass": "M", "libraries": [{"url": "u"}]})",
         "missing field `name` at line 1 column 56"},
        {R"({"id": "x", "mainClass": "M", "libraries": ["a:b:c"]})",
         "invalid type: a string, expected struct Library at line 1 column 51"},
        {doc(R"("downloads": {"client": {"url": "u"}},)"),
         "missing field `sha1` at line 1 column 66"},
        {doc(R"("downloads": 1,)"),
         "invalid type: integer `1`, expected struct Downloads at line 1 column 44"},
        {doc(R"("assetIndex": "1.12",)"),
         "invalid type: a string, expected struct AssetIndex at line 1 column 50"},
        {R"("x")", "invalid type: a string, expected struct VersionMetadata at line 1 column 3"},
        {R"({"id": "x", "mainClass": "M", "libraries": []} {})",
         "syntax error at line 1 column 48"},
        {"{\"id\": \"\xff\", \"mainClass\": \"M\", \"libraries\": []}",
         "syntax error at line 1 column 9"},
    };
    for (const auto& c : cases) EXPECT_EQ(metadata_error_of(c.doc), c.error) << c.doc;
}

// Unknown keys, here logging, extract and the extra list inside arguments, are skipped whatever
// their values hold.
TEST(VersionMetadataRead, OptionalShapesAreKeptApart) {
    auto m = parse(R"({"id": "x", "mainClass": "M", "libraries": [
        {"name": "a:b:1", "rules": []},
        {"name": "a:b:2", "rules": null, "natives": {"osx": "one", "osx": "two"}},
        {"name": "a:b:3", "extract": {"exclude": ["META-INF/"]},
         "downloads": {"artifact": {"sha1": "s", "url": "u", "size": 1, "path": "p"}}}],
      "arguments": {"game": ["", {"value": "v", "rules": []}, {"value": [], "rules": []}],
                    "jvm": [], "extra": [1, {"a": null}]},
      "logging": {"client": {"argument": "x"}}})");
    ASSERT_TRUE(m) << m.error().display();
    // An empty rules list and null must stay different after reading: the first makes a library
    // apply nowhere, the second leaves it without conditions.
    ASSERT_TRUE(m->libraries[0].rules);
    EXPECT_TRUE(m->libraries[0].rules->empty());
    EXPECT_FALSE(m->libraries[1].rules);
    EXPECT_EQ(m->libraries[1].natives->at("osx"), "two");  // the later key wins within a map
    // size and path are passed over; sha1 and url are enough to make an equal Download.
    EXPECT_EQ(m->libraries[2].downloads->artifact,
              (shared::version::version_metadata::Download{"s", "u"}));

    const auto& game = m->arguments->game;
    ASSERT_EQ(game.size(), 3u);
    // An empty string is an argument in its own right and isn't dropped. Below, "v" stays a single
    // string and [] stays an empty list, because the value keeps the form in which it was read.
    EXPECT_EQ(game[0], VariableArgument(std::string()));
    EXPECT_EQ(game[1], VariableArgument(ComplexArgument{ArgumentValue{"v"}, {}}));
    EXPECT_EQ(game[2],
              VariableArgument(ComplexArgument{ArgumentValue{std::vector<std::string>{}}, {}}));
}

TEST(VersionMetadataWrite, WrittenDocumentsReadBackEqual) {
    for (const char* v : {"1.21.1", "1.20.1", "1.12.2", "1.7.10"}) {
        auto m = *parse(mojang_version_text(v));
        // The trip is checked both ways, value to equal value and text to identical text. A line
        // feed inside a string is written as an escape, so a raw one here could come only from the
        // layout.
        std::string text = to_json_string(m);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_TRUE(text.starts_with(R"({"arguments":)")) << v;
        auto back = parse(text);
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(*back, m) << v;
        EXPECT_EQ(to_json_string(*back), text);
    }
}

TEST(VersionMetadataWrite, RecordsKeepTheirKeyOrderAndValueForms) {
    VersionMetadata m;
    m.id = "fabric-loader-0.16-1.21.1";
    m.main_class = "net.fabricmc.loader.impl.launch.knot.KnotClient";
    m.inherits_from = "1.21.1";
    m.java_version = JavaVersion{21};
    Rule rule{"allow", Os{"osx", std::nullopt}, std::map<std::string, bool>{{"f", false}}};
    m.arguments = Arguments{
        .game = {std::string("--a\"\\\n\x01\xc3\xa9")},
        .jvm = {ComplexArgument{ArgumentValue{std::vector<std::string>{"-x", "-y"}}, {rule}},
                ComplexArgument{ArgumentValue{"-z"}, {}}},
    };
    Library lib;
    lib.name = "g:a:1";
    lib.url = "https://maven.example/";
    lib.downloads = LibraryDownloads{
        std::nullopt,
        std::map<std::string, shared::version::version_metadata::Download>{{"c", {"s", "u"}}}};
    m.libraries = {lib};
    const std::string text = to_json_string(m);
    // Comparing the whole text fixes the key order inside nested records too: a library gives
    // name, downloads, rules, url, sha1, natives.
    EXPECT_EQ(text,
              R"({"arguments":{"game":["--a\"\\\n\u0001é"],"jvm":[{"value":["-x","-y"],"rules":)"
              R"([{"action":"allow","os":{"name":"osx","arch":null},"features":{"f":false}}]},)"
              R"({"value":"-z","rules":[]}]},"assetIndex":null,"downloads":null,)"
              R"("id":"fabric-loader-0.16-1.21.1","javaVersion":{"majorVersion":21},)"
              R"("libraries":[{"name":"g:a:1","downloads":{"artifact":null,"classifiers":)"
              R"({"c":{"sha1":"s","url":"u"}}},"rules":null,"url":"https://maven.example/",)"
              R"("sha1":null,"natives":null}],)"
              R"("mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",)"
              R"("inheritsFrom":"1.21.1","minecraftArguments":null})");
    EXPECT_EQ(*parse(text), m);
}

// ---- Files -----------------------------------------------------------------

class VersionMetadataFiles : public ::testing::Test {
  protected:
    test_support::TempDir tmp;
    // Gives the path without creating it. The tests depend on that, since they check which calls
    // make directories below it.
    fs::path versions() const { return tmp.path() / "versions"; }
};

TEST_F(VersionMetadataFiles, CheckEntryAndReadNameTheSameFile) {
    MetadataInfo info{"1.12.2", "https://example.invalid/1.12.2.json", "ABC123"};
    auto entry = VersionMetadata::get_check_entry(info, versions());
    ASSERT_TRUE(entry) << entry.error().display();
    const fs::path file = versions() / "1.12.2" / "1.12.2.json";
    EXPECT_EQ(*entry, (files::CheckEntry{info.url, file, "ABC123", files::HashAlgo::sha1}));
    // Building the entry creates the version's directory but not the file, so whoever fetches the
    // file finds its parent in place.
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    EXPECT_FALSE(fs::exists(file));

    // The file goes to the path worked out by hand above; reading it back shows that both calls
    // agree on versions/id/id.json.
    test_support::write_file(file, mojang_version_text("1.12.2"));
    auto m = VersionMetadata::read_local(versions(), "1.12.2");
    ASSERT_TRUE(m) << m.error().display();
    EXPECT_EQ(*m, *parse(mojang_version_text("1.12.2")));
}

TEST_F(VersionMetadataFiles, ReadLocalFailures) {
    auto missing = VersionMetadata::read_local(versions(), "1.20.1");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_io_error(missing.error(), std::errc::no_such_file_or_directory))
        << missing.error().debug();
    // A failed read still leaves the version's directory behind, so its presence is no sign that
    // metadata exists.
    EXPECT_TRUE(fs::is_directory(versions() / "1.20.1"));

    test_support::write_file(versions() / "a" / "a.json", R"({"id": "other", "mainClass": "M"})");
    auto incomplete = VersionMetadata::read_local(versions(), "a");
    ASSERT_FALSE(incomplete);
    // The reader's error comes through unchanged, with the position at the closing brace and no
    // file name added.
    EXPECT_EQ(incomplete.error().display(), "missing field `libraries` at line 1 column 33");

    // Byte c3 opens a two-byte UTF-8 sequence, and 28 can't be its second byte. From a file this
    // is an I/O error, whereas parse reports a syntax error for an invalid byte in the text it is
    // given.
    test_support::write_file(versions() / "b" / "b.json",
                             "{\"id\": \"b\xc3\x28\", \"mainClass\": \"M\", \"libraries\": []}");
    auto not_utf8 = VersionMetadata::read_local(versions(), "b");
    ASSERT_FALSE(not_utf8);
    EXPECT_TRUE(is_io_error(not_utf8.error(), std::errc::illegal_byte_sequence))
        << not_utf8.error().debug();

    fs::create_directories(versions() / "c" / "c.json");
    auto dir = VersionMetadata::read_local(versions(), "c");
    ASSERT_FALSE(dir);
    EXPECT_TRUE(is_io_error(dir.error(), std::errc::is_a_directory)) << dir.error().debug();

    // The id inside is not compared with the one asked for.
    test_support::write_file(versions() / "d" / "d.json",
                             R"({"id": "other", "mainClass": "M", "libraries": []})");
    EXPECT_EQ(VersionMetadata::read_local(versions(), "d")->id, "other");
}

TEST_F(VersionMetadataFiles, HostileIdsAreRefusedBeforeTouchingTheDisk) {
    // "../x" would resolve to x beside versions, and the / operator of fs::path drops its left
    // side when the right one is absolute, as in "/abs". The length given with "a\0b" keeps the
    // NUL, which would otherwise end the string after a. 300 characters exceed the 255 that common
    // file systems allow for one name.
    const std::string bad[] = {
        "", ".", "..", "../x", "/abs", "a/b", std::string("a\0b", 3), std::string(300, 'a')};
    for (const auto& id : bad) {
        auto r = VersionMetadata::read_local(versions(), id);
        ASSERT_FALSE(r) << id;
        // The typed check tells a refused id from a read that merely found no file, which would be
        // an I/O error.
        EXPECT_NE(r.error().get_if<paths::InvalidPathComponent>(), nullptr) << id;
        EXPECT_FALSE(VersionMetadata::get_check_entry(MetadataInfo{id, "u", "s"}, versions()));
    }
    // For a valid id both calls create the version's directory, so its absence shows that the ids
    // were refused first. The path checked next is where "../x" would have landed.
    EXPECT_FALSE(fs::exists(tmp.path() / "versions"));
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
}
