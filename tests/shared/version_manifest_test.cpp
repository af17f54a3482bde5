// Version manifests, manifest entries and the game-version lookup.
#include <gtest/gtest.h>

#include "shared/loader_generator/vanilla_error.hpp"
#include "shared/loader_generator/vanilla_lookup.hpp"
#include "shared/version/version_manifest.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::version::version_manifest;
using shared::version::extra_version_metadata::AuthBackend;
using shared::version::extra_version_metadata::ElyByAuthBackend;

namespace {

// Success is turned into the marker "<ok>", which lets accepted and refused documents share one
// table.
std::string error_of(std::string_view text) {
    auto r = json::from_str<VersionManifest>(text);
    return r ? std::string("<ok>") : r.error().display();
}

// Like error_of it parses text, but here a failure is recorded and an empty entry returned, so the
// calling test goes on.
VersionInfo entry(std::string_view text) {
    auto r = json::from_str<VersionInfo>(text);
    EXPECT_TRUE(r) << text << ": " << r.error().display();
    return r ? *r : VersionInfo{};
}

}  // namespace

TEST(VersionManifest, OfficialManifestReadsKeepingOnlyWhatIsKnown) {
    auto m = json::from_str<VersionManifest>(test_support::read_file(
        fs::path(VORN_FIXTURES_DIR) / "mojang" / "version_manifest_v2.json"));
    ASSERT_TRUE(m) << m.error().display();
    // Tied to the fixture file, so replacing that document means updating this number.
    EXPECT_EQ(m->versions.size(), 907u);
    auto v = utils::get_vanilla_version_info(*m, "1.12.2");
    ASSERT_TRUE(v) << v.error().display();
    // Members not listed keep their defaults, so equality also shows that the manifest's other
    // keys for this version leave nothing behind in the entry.
    EXPECT_EQ(*v, (VersionInfo{
                      .id = "1.12.2",
                      .url = "https://piston-meta.mojang.com/v1/packages/"
                             "832d95b9f40699d4961394dcf6cf549e65f15dc5/1.12.2.json",
                      .sha1 = "832d95b9f40699d4961394dcf6cf549e65f15dc5",
                  }));
    EXPECT_EQ(v->get_name(), "1.12.2");
    // With no inherits_from the entry's own metadata is the whole list, and it also serves as its
    // own parent.
    EXPECT_EQ(v->get_metadata_info(), (std::vector<MetadataInfo>{{v->id, v->url, v->sha1}}));
    EXPECT_EQ(v->get_parent_metadata_info(), (MetadataInfo{v->id, v->url, v->sha1}));
}

// Messages are compared with their positions. A missing field is reported at the object's closing
// brace: "{}" gives column 2. Arrays are also accepted as structs, field by field in order, so
// "[1]" fails on versions and "[[]]" on length. The 10 in that message counts VersionInfo's fields
// and changes when one is added. A null inherits_from is an error, whereas a null name is allowed.
TEST(VersionManifest, BadDocumentsFailWhole) {
    struct Case {
        const char* doc;
        const char* error;
    } cases[] = {
        {R"({"versions": []})", "<ok>"},
        {R"({})", "missing field `versions` at line 1 column 2"},
        {R"({"versions": [{"id": "a", "url": "u", "sha1": "s"}, {"id": "b", "url": "u"}]})",
         "missing field `sha1` at line 1 column 75"},
        {R"({"versions": [{"id": "a", "url": "u", "sha1": "s", "inherits_from": null}]})",
         "invalid type: null, expected a sequence at line 1 column 72"},
        {R"({"versions": [{"id": "a", "url": "u", "sha1": "s", "inherits_from": [{"id": "p"}]}]})",
         "missing field `url` at line 1 column 80"},
        {R"({"versions": [{"id": "a", "url": "u", "sha1": "s", "name": "x", "name": "y"}]})",
         "duplicate field `name` at line 1 column 75"},
        {R"({"versions": [{"id": "a", "url": "u", "sha1": "s", "packwiz_auth_backend": {}}]})",
         "missing field `type` at line 1 column 77"},
        {R"({"versions": [{"id": 1, "url": "u", "sha1": "s"}]})",
         "invalid type: integer `1`, expected a string at line 1 column 22"},
        {R"({"versions": [[]]})",
         "invalid length 0, expected struct VersionInfo with 10 elements at line 1 column 16"},
        {R"({"versions": ["a"]})",
         "invalid type: a string, expected struct VersionInfo at line 1 column 17"},
        {R"({"versions": [{"id": "a", "url": "u", "sha1": "s", "inherits_from": [1]}]})",
         "invalid type: integer `1`, expected struct MetadataInfo at line 1 column 70"},
        {R"([1])", "invalid type: integer `1`, expected a sequence at line 1 column 2"},
        {R"("m")", "invalid type: a string, expected struct VersionManifest at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.doc), c.error) << c.doc;
}

TEST(VersionManifest, EntryOperations) {
    VersionInfo named = entry(R"({"id": "fabric-1.21.1", "url": "U", "sha1": "S", "name": "",
        "inherits_from": [{"id": "A", "url": "ua", "sha1": "sa"}, {"id": "B", "url": "ub", "sha1": "sb"}]})");
    EXPECT_EQ(named.get_name(), "");  // an empty name is a name
    // The parent is the first element of inherits_from, however many follow it.
    EXPECT_EQ(named.get_parent_metadata_info(), (MetadataInfo{"A", "ua", "sa"}));
    // Inherited metadata comes first, in document order, and the entry's own comes last.
    EXPECT_EQ(named.get_metadata_info(),
              (std::vector<MetadataInfo>{
                  {"A", "ua", "sa"}, {"B", "ub", "sb"}, {"fabric-1.21.1", "U", "S"}}));
    // A null name counts as absent, so the id takes its place.
    EXPECT_EQ(entry(R"({"id": "i", "url": "u", "sha1": "s", "name": null})").get_name(), "i");

    VersionManifest m;
    m.versions = {entry(R"({"id": "1.20", "url": "first", "sha1": "s"})"),
                  entry(R"({"id": "1.20", "url": "second", "sha1": "s"})")};
    // With duplicate ids the earlier entry wins.
    EXPECT_EQ(utils::get_vanilla_version_info(m, "1.20")->url, "first");
    // Ids have to match exactly: one trailing space is enough to miss, and so is a difference in
    // case, as the last check shows.
    auto missing = utils::get_vanilla_version_info(m, "1.20 ");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "Vanilla version not found");
    // The error also keeps its concrete type, which get_if recovers, so callers need not compare
    // the display text.
    EXPECT_EQ(
        error_debug(*missing.error().get_if<loader_generator::vanilla::VanillaGeneratorError>()),
        "VersionNotFound");
    m.versions[0].id = "Pre-1";
    EXPECT_FALSE(utils::get_vanilla_version_info(m, "pre-1"));
}

TEST(VersionManifest, StoredFormAndEquality) {
    VersionInfo bare =
        entry(R"({"id": "i", "url": "u", "sha1": "s", "name": null, "type": "release"})");
    // Unset fields are stored in two ways: name and the extra_metadata pair are written as null
    // and inherits_from as an empty list, while the three packwiz fields are left out. The unknown
    // "type" key from the input is not written back.
    EXPECT_EQ(json::dump_pretty(json::to_json_value(bare)),
              "{\n"
              "  \"id\": \"i\",\n"
              "  \"url\": \"u\",\n"
              "  \"sha1\": \"s\",\n"
              "  \"name\": null,\n"
              "  \"inherits_from\": [],\n"
              "  \"extra_metadata_url\": null,\n"
              "  \"extra_metadata_sha1\": null\n"
              "}");

    // Starts from the bare entry and fills each optional field, so the text below shows the order
    // in which all of them are written.
    VersionInfo full = bare;
    full.name = "Pack";
    full.inherits_from = {{"1.21.1", "pu", "ps"}};
    full.extra_metadata_url = "eu";
    full.extra_metadata_sha1 = "es";
    full.packwiz_url = "https://pack/pack.toml";
    full.packwiz_auth_backend = AuthBackend{ElyByAuthBackend{"id", "secret"}};
    full.packwiz_recommended_xmx = "4G";
    const std::string text = json::dump_compact(json::to_json_value(full));
    EXPECT_EQ(text,
              R"({"id":"i","url":"u","sha1":"s","name":"Pack","inherits_from":[{"id":"1.21.1",)"
              R"("url":"pu","sha1":"ps"}],"extra_metadata_url":"eu","extra_metadata_sha1":"es",)"
              R"("packwiz_url":"https://pack/pack.toml","packwiz_auth_backend":{"type":"ely.by",)"
              R"("client_id":"id","client_secret":"secret"},"packwiz_recommended_xmx":"4G"})");
    // Reading the stored text back must give an equal entry, both with everything set and, in the
    // next line, with nulls and left-out fields.
    EXPECT_EQ(entry(text), full);
    EXPECT_EQ(entry(json::dump_pretty(json::to_json_value(bare))), bare);

    // Every field takes part in equality.
    auto differs = [&](auto change) {
        // Each call works on a fresh copy of full, so one change cannot carry over into the next
        // check.
        VersionInfo other = full;
        change(other);
        return other != full;
    };
    EXPECT_TRUE(differs([](VersionInfo& v) { v.name.reset(); }));
    EXPECT_TRUE(differs([](VersionInfo& v) { v.inherits_from[0].sha1 = "x"; }));
    // Same first parent but one more in the list: the length has to count too.
    EXPECT_TRUE(differs([](VersionInfo& v) { v.inherits_from.push_back(v.inherits_from[0]); }));
    EXPECT_TRUE(differs([](VersionInfo& v) { v.extra_metadata_sha1.reset(); }));
    EXPECT_TRUE(differs([](VersionInfo& v) {
        v.packwiz_auth_backend = AuthBackend{ElyByAuthBackend{"id", "other"}};
    }));
    EXPECT_TRUE(differs([](VersionInfo& v) { v.packwiz_recommended_xmx = "2G"; }));
    // The control case: an untouched copy is equal, so the differences above come from the changes
    // and not from the copying.
    EXPECT_FALSE(differs([](VersionInfo&) {}));
}
