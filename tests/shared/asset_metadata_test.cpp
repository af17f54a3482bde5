/*
 * Checks how an asset index turns into a map from object name to hash and size, and how that map
 * turns into the entries that drive checks and downloads. Text goes in through json::from_str, or
 * from disk through AssetsMetadata::read_local, and both ways have to agree on objects and errors.
 * get_check_entries then builds a URL and a path from the hash of each object, or refuses the
 * index as a whole. The file tests work below a temporary directory, which the fixture class holds
 * anew for each test.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shared/paths/paths.hpp"
#include "shared/version/asset_metadata.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using shared::version::asset_metadata::AssetsMetadata;
using shared::version::asset_metadata::InvalidAssetHash;
using shared::version::asset_metadata::ObjectData;
using ::testing::HasSubstr;

namespace {

const fs::path FIXTURE =
    fs::path(VORN_FIXTURES_DIR) / "mojang" / "assets" / "indexes" / "1.7.10.json";

// The objects get no size. A name given twice would keep its last hash, because each pair is
// assigned through operator[].
AssetsMetadata with_objects(std::vector<std::pair<std::string, std::string>> objects) {
    AssetsMetadata m;
    for (auto& [name, hash] : objects) m.objects[name] = ObjectData{hash};
    return m;
}

}  // namespace

TEST(AssetIndexReadTest, ReadsTheRealIndex) {
    const std::string text = test_support::read_file(FIXTURE);
    auto m = json::from_str<AssetsMetadata>(text);
    ASSERT_TRUE(m.has_value()) << m.error().display();
    // A second reading straight through the JSON library supplies the expected values, so the test
    // need not list them.
    const auto raw = nlohmann::json::parse(text);
    EXPECT_EQ(m->objects.size(), raw["objects"].size());
    for (const auto& [name, object] : raw["objects"].items())
        EXPECT_EQ(m->objects.at(name).hash, object["hash"].get<std::string>()) << name;
    // One hash is written out, so the test does not rest solely on two readings of the same text
    // agreeing.
    EXPECT_EQ(m->objects.at("icons/icon_16x16.png").hash,
              "bdf48ef6b5d0d23bbb02e17d04865216179f510a");
    // The size is optional, and an empty optional equals no number, so a size that was dropped
    // fails here too.
    for (const auto& [name, object] : raw["objects"].items())
        EXPECT_EQ(m->objects.at(name).size, object["size"].get<std::uint64_t>()) << name;
    // Every real hash passes the test of the check entries.
    auto entries = m->get_check_entries("/a", "https://res.example", false);
    ASSERT_TRUE(entries.has_value()) << entries.error().display();
    // The count is per object name, not per distinct hash: objects that share a hash each get
    // their own entry.
    EXPECT_EQ(entries->size(), m->objects.size());
}

TEST(AssetIndexReadTest, ReadingRules) {
    struct Ok {
        const char* text;
        std::map<std::string, std::string> objects;
    };
    // Unknown keys are skipped at both levels. A repeated object name keeps the last value, so "a"
    // ends as 22bb. A struct may also come as an array of its fields in order, which is why
    // ["ABCD"] reads as the hash ABCD, with its case kept. Whitespace after the document is
    // allowed.
    const Ok oks[] = {
        {R"({"objects": {}})", {}},
        {R"({"virtual": true, "objects": {"a": {"hash": "ab12", "size": 3, "x": null}}, "z": [1]})",
         {{"a", "ab12"}}},
        {R"({"objects": {"a": {"hash": "11aa"}, "a": {"hash": "22bb"}}})", {{"a", "22bb"}}},
        {R"([{"a": {"hash": "abcd"}}])", {{"a", "abcd"}}},
        {R"({"objects": {"a": ["ABCD"]}})", {{"a", "ABCD"}}},
        {"{\"objects\": {}}  \n\t", {}},
    };
    for (const Ok& c : oks) {
        auto m = json::from_str<AssetsMetadata>(c.text);
        ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().display();
        std::map<std::string, std::string> got;
        // Reducing the result to names and hashes lets one map comparison catch missing, extra and
        // wrong objects alike.
        for (const auto& [k, v] : m->objects) got[k] = v.hash;
        EXPECT_EQ(got, c.objects) << c.text;
    }

    struct Bad {
        const char* text;
        const char* error;  // a part of the display text
    };
    // A repeated struct field is an error, unlike a repeated object name above. In array form each
    // struct takes exactly one element, so ["ab", "cd"] is refused instead of its second element
    // being read as a size. A null counts as a value of the wrong type, not as a missing field.
    const Bad bads[] = {
        {"[]",
         "invalid length 0, expected struct AssetsMetadata with 1 element at line 1 column 2"},
        {R"({"objects": {"a": []}})",
         "invalid length 0, expected struct ObjectData with 1 element"},
        {R"([{}, {}])", "struct AssetsMetadata with 1 element"},
        {R"({"objects": {"a": ["ab", "cd"]}})", "struct ObjectData with 1 element"},
        {"{}", "missing field `objects`"},
        {R"({"objects": {"a": {"size": 1}}})", "missing field `hash`"},
        {R"({"objects": {}, "objects": {}})", "duplicate field `objects`"},
        {R"({"objects": {"a": {"hash": "ab", "hash": "cd"}}})", "duplicate field `hash`"},
        {R"("objects")", "expected struct AssetsMetadata"},
        {R"({"objects": {"a": "ab"}})", "expected struct ObjectData"},
        {R"({"objects": null})", "invalid type: null"},
        {R"({"objects": {"a": {"hash": null}}})", "invalid type: null"},
        {R"({"objects": {"a": {"hash": 5}}})", "invalid type"},
    };
    for (const Bad& c : bads) {
        auto m = json::from_str<AssetsMetadata>(c.text);
        ASSERT_FALSE(m.has_value()) << c.text;
        EXPECT_THAT(m.error().display(), HasSubstr(c.error)) << c.text;
    }
    // The table looks for a part of the text; this comparison also proves that nothing stands
    // before or after it.
    EXPECT_EQ(json::from_str<AssetsMetadata>("[]").error().display(),
              "invalid length 0, expected struct AssetsMetadata with 1 element at line 1 column 2");
    // Anything but whitespace after the closing brace fails the whole read.
    EXPECT_FALSE(json::from_str<AssetsMetadata>(R"({"objects": {}} x)").has_value());
}

// The size checks a download only, so an index never fails over one it cannot use.
TEST(AssetIndexReadTest, SizesAreReadWhereTheyAreAByteCount) {
    // Zero is a real size and differs from no size. 18446744073709551615 is the largest 64-bit
    // unsigned value and must survive without rounding. A size given twice leaves none, neither 3
    // nor 4, whereas a hash given twice is an error. The array form holds the hash alone, so it
    // has no size either.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {R"({"hash": "ab", "size": 3})", 3},
        {R"({"hash": "ab", "size": 0})", 0},
        {R"({"hash": "ab", "size": 18446744073709551615})", 18446744073709551615u},
        {R"({"hash": "ab"})", std::nullopt},
        {R"({"hash": "ab", "size": null})", std::nullopt},
        {R"({"hash": "ab", "size": -1})", std::nullopt},
        {R"({"hash": "ab", "size": 1.5})", std::nullopt},
        {R"({"hash": "ab", "size": "3"})", std::nullopt},
        {R"({"hash": "ab", "size": 3, "size": 4})", std::nullopt},
        {R"(["ab"])", std::nullopt},
    };
    for (const auto& [text, size] : cases) {
        auto o = json::from_str<ObjectData>(text);
        ASSERT_TRUE(o) << text << ": " << o.error().display();
        EXPECT_EQ(o->size, size) << text;
    }
}

TEST(AssetCheckEntriesTest, OneEntryPerObjectInTheHashedLayout) {
    const std::string h1 = "bdf48ef6b5d0d23bbb02e17d04865216179f510a";
    const std::string h2 = "92750c5f93c312ba9ab413d546f32190c56d6f1f";
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
    // Two names share h1, so four objects carry three distinct hashes, which shows whether entries
    // are merged by hash.
    const auto m = with_objects({{"one", h1}, {"same-as-one", h1}, {"two", h2}, {"up", upper}});
    const fs::path A = "/data/assets";

    auto plain = m.get_check_entries(A, "https://res.example", false);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), 4u);
    // A present object is trusted, but a download is still checked by its name.
    for (const auto& e : *plain) EXPECT_TRUE(e.trust_present && e.hash.has_value());
    // The first two characters of the hash name the directory, in the URL as well as on disk:
    // bdf48e... goes to bd/bdf48e.... The count is 2 because "one" and "same-as-one" yield equal
    // entries.
    EXPECT_EQ(std::count(plain->begin(), plain->end(),
                         files::CheckEntry{.url = "https://res.example/bd/" + h1,
                                           .path = A / "objects" / "bd" / h1,
                                           .hash = h1,
                                           .algo = files::HashAlgo::sha1,
                                           .trust_present = true}),
              2);

    // The base URL ends in a slash this time. It is joined with another slash as it stands, hence
    // the double slash in the URLs expected below.
    auto hashed = m.get_check_entries(A, "https://res.example/", true);
    ASSERT_TRUE(hashed.has_value());
    ASSERT_EQ(hashed->size(), 4u);
    // Returns a copy of the first entry with this hash. The result of find_if is dereferenced
    // without a test for end, so pass only a hash that is among the entries.
    auto find = [&](const std::string& h) {
        return *std::find_if(hashed->begin(), hashed->end(),
                             [&](const files::CheckEntry& e) { return e.hash == h; });
    };
    EXPECT_EQ(find(h2), (files::CheckEntry{"https://res.example//92/" + h2,
                                           A / "objects" / "92" / h2, h2, files::HashAlgo::sha1}));
    // Upper case is kept in the directory, the file name and the URL: the prefix is AB, not ab.
    EXPECT_EQ(find(upper),
              (files::CheckEntry{"https://res.example//AB/" + upper, A / "objects" / "AB" / upper,
                                 upper, files::HashAlgo::sha1}));

    // The third argument decides this flag: true here clears it, false above set it.
    for (const auto& e : *hashed) EXPECT_FALSE(e.trust_present);

    AssetsMetadata sized;
    // A size known to the index has to travel into the entry; 1234 goes in and 1234 comes out.
    sized.objects["one"] = ObjectData{h1, 1234};
    auto with_size = sized.get_check_entries(A, "https://res.example", false);
    ASSERT_TRUE(with_size);
    ASSERT_EQ(with_size->size(), 1u);
    EXPECT_EQ(with_size->front().size, 1234u);

    // An index without objects is a success with an empty list, not an error.
    auto none = AssetsMetadata{}.get_check_entries(A, "https://res.example", true);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

TEST(AssetCheckEntriesTest, HashesThatCannotNameAFileRefuseTheIndex) {
    // The hash becomes part of a path and its first two characters a directory, so it must have
    // both characters and hold no separator or leading dots. The string with a NUL byte is built
    // with its length, 5, because a plain literal would end after "ab".
    const std::string hostile[] = {
        "",          "a",  "..",   "../../etc/passwd", "..abcdef",
        "ab/cd",     "a/", "/abs", "ab\\cd",           std::string("ab\0cd", 5),
        "a\xC3\xA9",  // the prefix would end inside a character
    };
    for (const std::string& h : hostile) {
        // A good object stands beside the bad one to show that a single bad hash refuses
        // everything, with no partial list.
        const auto m =
            with_objects({{"good", "bdf48ef6b5d0d23bbb02e17d04865216179f510a"}, {"bad", h}});
        auto r = m.get_check_entries("/data/assets", "https://res.example", true);
        ASSERT_FALSE(r.has_value()) << h;
        const auto* e = r.error().get_if<InvalidAssetHash>();
        ASSERT_NE(e, nullptr) << r.error().display();
        // The error carries the hash unchanged, including an embedded NUL byte.
        EXPECT_EQ(e->hash, h);
    }
    // The flag is false here, so the hash is tested in that mode as well.
    EXPECT_EQ(with_objects({{"x", "ab/c"}}).get_check_entries("/a", "u", false).error().display(),
              "Invalid asset object hash \"ab/c\"");
}

class AssetReadLocalTest : public ::testing::Test {
  protected:
    test_support::TempDir tmp;
    // Names the directory without making it, so each test decides what exists before read_local
    // runs.
    fs::path assets() const { return tmp.path() / "assets"; }
};

TEST_F(AssetReadLocalTest, ReadsTheIndexFileOfTheId) {
    fs::create_directories(assets() / "indexes");
    fs::copy_file(FIXTURE, assets() / "indexes" / "1.7.10.json");
    // The id is used whole and .json is added to it, so the dots in 1.7.10 are not taken for an
    // extension.
    auto m = AssetsMetadata::read_local(assets(), "1.7.10");
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(m->objects.at("icons/minecraft.icns").hash,
              "991b421dfd401f115241601b2b373140a8d78572");
    // Reading must leave the file as it was, byte for byte.
    EXPECT_EQ(test_support::read_file(assets() / "indexes" / "1.7.10.json"),
              test_support::read_file(FIXTURE));
}

TEST_F(AssetReadLocalTest, MissingBrokenAndRefused) {
    // Nothing exists below assets() yet. read_local makes the indexes directory, then reports the
    // missing file without creating an empty one in its place.
    auto missing = AssetsMetadata::read_local(assets(), "1.7.10");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(is_io_error(missing.error(), std::errc::no_such_file_or_directory));
    EXPECT_TRUE(fs::is_directory(assets() / "indexes"));
    EXPECT_TRUE(fs::is_empty(assets() / "indexes"));

    test_support::write_file(assets() / "indexes" / "broken.json", R"({"objects": )");
    EXPECT_FALSE(AssetsMetadata::read_local(assets(), "broken").has_value());

    // A directory under the file's name must give its own error, so that it is not mistaken for a
    // missing index.
    fs::create_directories(assets() / "indexes" / "dir.json");
    auto dir = AssetsMetadata::read_local(assets(), "dir");
    ASSERT_FALSE(dir.has_value());
    EXPECT_TRUE(is_io_error(dir.error(), std::errc::is_a_directory));

    const fs::path untouched = tmp.path() / "untouched";
    // An id has to be one plain path component; "../x", for example, would lead out of the indexes
    // directory.
    for (const char* id : {"", ".", "..", "../x", "a/b"}) {
        auto r = AssetsMetadata::read_local(untouched, id);
        ASSERT_FALSE(r.has_value()) << id;
        EXPECT_NE(r.error().get_if<paths::InvalidPathComponent>(), nullptr) << id;
    }
    // The id is tested before any directory is made, so a refused id leaves no trace, unlike the
    // missing index above.
    EXPECT_FALSE(fs::exists(untouched));

    // indexes cannot be made: an error naming it, with the system's error, not an exit.
    test_support::write_file(tmp.path() / "blocked" / "indexes", "a file");
    auto blocked = AssetsMetadata::read_local(tmp.path() / "blocked", "1.7.10");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().display(),
              "Failed to create directory " + (tmp.path() / "blocked" / "indexes").string());
    // The outer error names the directory and the system's error is its first cause. The list must
    // not be empty before it is indexed.
    ASSERT_FALSE(blocked.error().causes().empty());
    EXPECT_NE(blocked.error().causes()[0].get_if<IoError>(), nullptr);
}

// The index file is read as the general reader reads its text: the same objects, sizes
// and errors, whatever the document's form.
TEST_F(AssetReadLocalTest, TheFileReadsAsItsText) {
    // The last two texts contain a NUL byte and so need their lengths: 15 bytes of document, the
    // NUL and 9 more bytes make 25. Some rows are valid and some are not; the loop asks just for
    // the same outcome from both readers.
    const std::string texts[] = {
        test_support::read_file(FIXTURE),
        R"({"objects": {}})",
        R"({"virtual": true, "map_to_resources": false, "n": 1.5, "s": "x", "z": null,
            "objects": {"a": {"hash": "ab12", "size": 3, "x": null, "y": "z"}}})",
        R"({"objects": {"a": {"hash": "11aa"}, "a": {"hash": "22bb", "size": 9}}})",
        R"({"objects": {"sounds/\u00e9t\u00e9 \"q\".ogg": {"hash": "c\u00e9\\/d", "size": 1}}})",
        R"({"objects": {"a": {"size": 7, "hash": "ab"}, "b": {"hash": "cd", "size": 0}}})",
        R"({"objects": {"a": {"hash": "ab", "size": 18446744073709551615}}})",
        R"({"objects": {"a": {"hash": "ab", "size": -1}, "b": {"hash": "ab", "size": 1.0}}})",
        R"({"objects": {"a": {"hash": "ab", "size": "3"}, "b": {"hash": "ab", "size": null}}})",
        R"({"objects": {"a": {"hash": "ab", "size": 3, "size": 4}}})",
        R"({"objects": {"a": {"hash": "ab", "size": 3, "size": -4}}})",
        // Forms only the general reader takes.
        R"({"objects": {"a": {"hash": "ab", "x": {"y": [1, {"z": 2}]}}}, "z": [1]})",
        R"([{"a": {"hash": "abcd"}}])",
        R"({"objects": {"a": ["ABCD"]}})",
        // And what it refuses.
        "",
        "{}",
        "[]",
        R"({"objects": )",
        R"({"objects": {}} x)",
        R"({"objects": {}, "objects": {}})",
        R"({"objects": null})",
        R"({"objects": {"a": "ab"}})",
        R"({"objects": {"a": {"size": 1}}})",
        R"({"objects": {"a": {"hash": null}}})",
        R"({"objects": {"a": {"hash": 5}}})",
        R"({"objects": {"a": {"hash": "ab", "hash": "cd"}}})",
        "\xEF\xBB\xBF{\"objects\": {}}",
        std::string("{\"objects\": {}}\0 {\"x\": 1}", 25),
        std::string("{\"objects\": {\"a\": {\"hash\": \"a\0b\"}}}", 35),
    };
    fs::create_directories(assets() / "indexes");
    for (const std::string& text : texts) {
        // The fixture is long, so the trace shows no more than the first 80 bytes.
        SCOPED_TRACE(text.substr(0, 80));
        test_support::write_file(assets() / "indexes" / "t.json", text);
        auto file = AssetsMetadata::read_local(assets(), "t");
        auto general = json::from_str<AssetsMetadata>(text);
        // The message is built when the outcomes differ, so it shows the error of whichever side
        // failed.
        ASSERT_EQ(file.has_value(), general.has_value())
            << (file ? general.error().display() : file.error().display());
        if (!general) {
            // The file reader may not add the path or other context here, since the display texts
            // have to be equal.
            EXPECT_EQ(file.error().display(), general.error().display());
            continue;
        }
        // Equal counts, with every name of one map found in the other, prove that both hold the
        // same names.
        ASSERT_EQ(file->objects.size(), general->objects.size());
        for (const auto& [name, object] : general->objects) {
            auto it = file->objects.find(name);
            ASSERT_NE(it, file->objects.end()) << name;
            EXPECT_EQ(it->second.hash, object.hash) << name;
            EXPECT_EQ(it->second.size, object.size) << name;
        }
    }
}
