// The vanilla and Fabric generators, end to end against fake services into a
// temporary launcher directory.
#include <gtest/gtest.h>

#include "shared/files/hashing.hpp"
#include "shared/http/http.hpp"
#include "shared/loader_generator/fabric.hpp"
#include "shared/loader_generator/vanilla.hpp"
#include "shared/version/version_metadata.hpp"
#include "support/digests.hpp"
#include "support/fake_server.hpp"
#include "support/fixtures.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::loader_generator;
using shared::version::version_manifest::MetadataInfo;
using shared::version::version_manifest::VersionInfo;
using test_support::FakeServer;
using test_support::read_file;
using test_support::write_file;

namespace {

using test_support::fixture_text;

using test_support::sha1_of;

// Serves one version JSON and gives each test its own launcher directory. The server is not
// started in SetUp: tests that need more paths add them first, then call start(), then build
// entries with game().
class GeneratorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vanilla_doc = fixture_text("mojang/versions/1.20.1.json");
        server.serve("/v1/1.20.1.json", vanilla_doc, "application/json");
    }
    // The digest is that of vanilla_doc whatever the id, so an id works only if the same document
    // is served under its path. "1.20.1-empty" is served so, while "1.99" has no path and gives a
    // 404.
    VersionInfo game(std::string id = "1.20.1") const {
        return VersionInfo{
            .id = id, .url = server.url("/v1/" + id + ".json"), .sha1 = sha1_of(vanilla_doc)};
    }
    fs::path versions() const { return base.path() / "versions"; }

    test_support::TempDir base;
    FakeServer server;
    std::string vanilla_doc;
};

}  // namespace

TEST_F(GeneratorTest, VanillaDownloadsOnceAndSharesTheFileBetweenInstances) {
    server.start();
    net_test::LogCapture logs("shared::loader_generator::vanilla");
    for (const char* name : {"First", "Second"}) {
        auto r = vanilla::VanillaGenerator(name, game()).generate(base.path());
        ASSERT_TRUE(r) << r.error().debug();
        ASSERT_EQ(r->metadata.size(), 1u);
        EXPECT_EQ(r->metadata[0].id, "1.20.1");
        EXPECT_TRUE(r->extra_libs_paths.empty());
    }
    // The second run found the file with the right SHA-1 and fetched nothing.
    EXPECT_EQ(server.requests("/v1/1.20.1.json"), 1u);
    EXPECT_EQ(read_file(versions() / "1.20.1" / "1.20.1.json"), vanilla_doc);
    // Both runs log "Downloading version metadata", also the one that fetches nothing, so the
    // request count above is what proves the reuse.
    EXPECT_EQ(logs.texts(spdlog::level::info),
              (std::vector<std::string>{
                  "Generating vanilla version \"First\", minecraft version 1.20.1",
                  "Downloading version metadata", "Vanilla version \"First\" generated",
                  "Generating vanilla version \"Second\", minecraft version 1.20.1",
                  "Downloading version metadata", "Vanilla version \"Second\" generated"}));
    EXPECT_FALSE(fs::exists(base.path() / "instances"));
}

TEST_F(GeneratorTest, VanillaOfAnEntryWithParentsYieldsItsFirstParent) {
    server.start();
    // The entry itself and its second parent point to a path that is not served, so an attempt to
    // fetch either would show up in the count for /never.
    VersionInfo entry{.id = "My Pack", .url = server.url("/never"), .sha1 = "00"};
    entry.inherits_from.push_back(MetadataInfo{
        .id = "1.20.1", .url = server.url("/v1/1.20.1.json"), .sha1 = sha1_of(vanilla_doc)});
    entry.inherits_from.push_back(
        MetadataInfo{.id = "other", .url = server.url("/never"), .sha1 = "00"});
    auto r = vanilla::VanillaGenerator("My Pack", entry).generate(base.path());
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_EQ(r->metadata.size(), 1u);
    EXPECT_EQ(r->metadata[0].id, "1.20.1");
    EXPECT_EQ(server.requests("/never"), 0u);
    EXPECT_FALSE(fs::exists(versions() / "My Pack"));
}

TEST_F(GeneratorTest, VanillaFailuresComeBackUnchangedAndLogNoError) {
    server.serve("/v1/broken.json", "{\"id\": \"broken\"", "application/json");
    server.start();
    net_test::LogCapture logs("shared::loader_generator::vanilla");

    auto missing = vanilla::VanillaGenerator("x", game("1.99")).generate(base.path());
    ASSERT_FALSE(missing);
    ASSERT_NE(http::as_http_error(missing.error()), nullptr);
    EXPECT_EQ(http::as_http_error(missing.error())->status, 404);

    VersionInfo wrong_digest = game();
    // Has the length of a SHA-1 in hex but is not the document's digest, so the document is served
    // and the comparison must refuse it.
    wrong_digest.sha1 = std::string(40, '0');
    EXPECT_FALSE(vanilla::VanillaGenerator("x", wrong_digest).generate(base.path()));

    // The digest matches the truncated text, so the SHA-1 check passes and it is the parsing that
    // fails.
    VersionInfo broken{.id = "broken",
                       .url = server.url("/v1/broken.json"),
                       .sha1 = sha1_of("{\"id\": \"broken\"")};
    auto unparsable = vanilla::VanillaGenerator("x", broken).generate(base.path());
    ASSERT_FALSE(unparsable);
    // The downloaded file stays on disk.
    EXPECT_TRUE(fs::exists(versions() / "broken" / "broken.json"));

    // An id that is not one plain name is refused before anything is fetched or written.
    const std::size_t fetched = server.requests("/v1/1.20.1.json");
    // The ids cover climbing out, a separator, the parent directory and the empty name. The
    // address and digest are valid, so only the id can cause the refusal.
    for (std::string id : {"../escaped", "a/b", "..", ""}) {
        VersionInfo hostile{
            .id = id, .url = server.url("/v1/1.20.1.json"), .sha1 = sha1_of(vanilla_doc)};
        EXPECT_FALSE(vanilla::VanillaGenerator("x", hostile).generate(base.path())) << id;
    }
    EXPECT_EQ(server.requests("/v1/1.20.1.json"), fetched);
    EXPECT_FALSE(fs::exists(base.path() / "escaped"));
    EXPECT_TRUE(logs.texts(spdlog::level::err).empty());
}

// ---- Fabric ------------------------------------------------------------------

namespace {

// The listing path ends in the game version, and a profile path adds the loader version to it.
constexpr const char* LISTING = "/v2/versions/loader/1.20.1";
constexpr const char* PROFILE_BETA = "/v2/versions/loader/1.20.1/0.17.0-beta.1/profile/json";
constexpr const char* PROFILE = "/v2/versions/loader/1.20.1/0.16.10/profile/json";

class FabricTest : public GeneratorTest {
  protected:
    void SetUp() override {
        GeneratorTest::SetUp();
        profile_doc = fixture_text("loaders/fabric_profile_1.20.1_0.16.10.json");
        server.serve(LISTING, fixture_text("loaders/fabric_loader_listing_1.20.1.json"),
                     "application/json");
        server.serve(PROFILE, profile_doc, "application/json");
        std::string beta = profile_doc;
        // Only the first occurrence is replaced, and the tests rely on it lying in the profile's
        // id, which becomes fabric-loader-0.17.0-beta.1-1.20.1. The 7 is the length of "0.16.10";
        // if the fixture lost that text, find would give npos and replace would throw
        // std::out_of_range.
        beta.replace(beta.find("0.16.10"), 7, "0.17.0-beta.1");
        server.serve(PROFILE_BETA, beta, "application/json");
    }
    fabric::FabricGenerator generator(std::optional<std::string> loader) const {
        fabric::FabricGenerator g("Fabric Pack", game(), std::move(loader));
        // Sends the listing and profile requests to the fake server. The base is built from "/"
        // here and from "" in the listing test, and both must lead to the same /v2 paths.
        g.meta_base = server.url("/");
        return g;
    }

    std::string profile_doc;
};

}  // namespace

TEST_F(FabricTest, WithoutALoaderVersionTheFirstListedBuildIsInstalledEvenWhenNotStable) {
    server.start();
    net_test::LogCapture logs("shared::loader_generator::fabric");
    // Both profiles are served, so picking 0.16.10 would also succeed; the id and the request
    // count show which one was chosen.
    auto r = generator(std::nullopt).generate(base.path());
    ASSERT_TRUE(r) << r.error().debug();
    // The order is part of the result: the game version first, then the loader version that
    // inherits from it by id.
    ASSERT_EQ(r->metadata.size(), 2u);
    EXPECT_EQ(r->metadata[0].id, "1.20.1");
    EXPECT_EQ(r->metadata[1].id, "fabric-loader-0.17.0-beta.1-1.20.1");
    EXPECT_EQ(r->metadata[1].inherits_from, "1.20.1");
    EXPECT_TRUE(r->extra_libs_paths.empty());
    EXPECT_EQ(server.requests(PROFILE_BETA), 1u);
    EXPECT_EQ(
        logs.texts(spdlog::level::info),
        (std::vector<std::string>{
            "Generating Fabric instance \"Fabric Pack\", minecraft version 1.20.1",
            "Downloading vanilla version metadata",
            "Loader version not specified, using latest version: 0.17.0-beta.1",
            "Downloading Fabric version metadata", "Fabric version \"Fabric Pack\" generated"}));
    EXPECT_TRUE(fs::exists(versions() / "fabric-loader-0.17.0-beta.1-1.20.1" /
                           "fabric-loader-0.17.0-beta.1-1.20.1.json"));
}

TEST_F(FabricTest, TheProfileIsStoredInTheLaunchersOwnFormAndRewrittenAlike) {
    server.start();
    const fs::path stored =
        versions() / "fabric-loader-0.16.10-1.20.1" / "fabric-loader-0.16.10-1.20.1.json";
    auto first = generator("0.16.10").generate(base.path());
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(server.requests(LISTING), 0u);  // a given version needs no listing
    const std::string text = read_file(stored);
    // Keys the record does not have are gone, known ones it lacks are null.
    EXPECT_EQ(text.find("releaseTime"), std::string::npos);
    EXPECT_EQ(text.find("sha256"), std::string::npos);
    EXPECT_NE(text.find("\"assetIndex\":null"), std::string::npos);
    // The stored file is written from the parsed record, so its digest differs from that of the
    // served document and cannot be checked against it. It must equal what to_json_string gives
    // for the returned metadata.
    EXPECT_NE(sha1_of(text), sha1_of(profile_doc));
    EXPECT_EQ(text, version::version_metadata::to_json_string(first->metadata[1]));

    // Spoils the file to show that a second run writes it again instead of keeping whatever is
    // there, and ends with the same bytes.
    write_file(stored, "stale");
    auto second = generator("0.16.10").generate(base.path());
    ASSERT_TRUE(second) << second.error().debug();
    EXPECT_EQ(read_file(stored), text);
    EXPECT_EQ(second->metadata, first->metadata);
}

TEST_F(FabricTest, AnEmptyListingFailsWithTheGameVersionAndRequestsNoProfile) {
    server.serve("/v2/versions/loader/1.20.1-empty", "[]", "application/json");
    server.serve("/v1/1.20.1-empty.json", vanilla_doc, "application/json");
    server.start();
    auto r = generator(std::nullopt);
    // The game entry is swapped after construction. The served JSON still has the id 1.20.1, so
    // the "-empty" in the listing path, the message and the file name has to come from
    // version_info.
    r.version_info = game("1.20.1-empty");
    auto out = r.generate(base.path());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(), "No Fabric versions found for game version 1.20.1-empty");
    ASSERT_NE(out.error().get_if<fabric::FabricGeneratorError>(), nullptr);
    EXPECT_EQ(server.requests(), 2u);  // the vanilla JSON and the listing
    // The vanilla version came first and stays complete.
    EXPECT_TRUE(fs::exists(versions() / "1.20.1-empty" / "1.20.1-empty.json"));
}

TEST_F(FabricTest, ServiceFailuresAndHostileProfilesWriteNoProfile) {
    // With this id, versions/../../evil would land beside the launcher directory; one step fewer
    // would land inside it. Both spots are checked below.
    server.serve("/v2/versions/loader/1.20.1/evil/profile/json",
                 R"({"id": "../../evil", "mainClass": "x", "libraries": []})", "application/json");
    server.serve("/v2/versions/loader/1.20.1/bad/profile/json", R"({"id": "bad"})",
                 "application/json");
    server.start();

    auto unknown = generator("9.9.9").generate(base.path());
    ASSERT_FALSE(unknown);
    ASSERT_NE(http::as_http_error(unknown.error()), nullptr);
    EXPECT_EQ(http::as_http_error(unknown.error())->status, 404);

    auto bad = generator("bad").generate(base.path());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().debug().find("missing field `libraries`"), std::string::npos)
        << bad.error().debug();

    EXPECT_FALSE(generator("evil").generate(base.path()));
    EXPECT_FALSE(fs::exists(base.path().parent_path() / "evil"));
    EXPECT_FALSE(fs::exists(base.path() / "evil"));

    // A loader version cannot leave its path segment.
    EXPECT_FALSE(generator("../../../1.20.1").generate(base.path()));
    // Four runs, one download: the first stored the vanilla JSON, and the later ones need no
    // further request for it.
    EXPECT_EQ(server.requests("/v1/1.20.1.json"), 1u);

    // Only the vanilla version was ever stored.
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(versions())) stored.push_back(e.path().filename());
    EXPECT_EQ(stored, std::vector<std::string>{"1.20.1"});
}

TEST_F(FabricTest, ListingKeepsOrderAndDuplicatesAndNamesTheRecordOfABadItem) {
    // Here loader is a string where a record is expected; the error must name that inner record's
    // type.
    server.serve("/v2/versions/loader/odd", R"([{"loader": "0.1"}])", "application/json");
    // 17u << 20 is 17 * 1048576 = 17825792 bytes of white space. The failure must be an HTTP body
    // error, from reading the response, and not a JSON error.
    server.serve("/v2/versions/loader/huge", std::string(17u << 20, ' '), "application/json");
    server.start();
    auto listing = fabric::FabricVersionsMeta::fetch("1.20.1", server.url(""));
    ASSERT_TRUE(listing) << listing.error().debug();
    // 0.16.10 is listed twice and must stay twice. The generator takes the first entry when no
    // version is given, so reordering would change what gets installed.
    EXPECT_EQ(listing->get_versions(),
              (std::vector<std::string_view>{"0.17.0-beta.1", "0.16.10", "0.16.10"}));

    auto odd = fabric::FabricVersionsMeta::fetch("odd", server.url(""));
    ASSERT_FALSE(odd);
    EXPECT_NE(odd.error().debug().find("struct FabricVersionLoader"), std::string::npos)
        << odd.error().debug();

    auto huge = fabric::FabricVersionsMeta::fetch("huge", server.url(""));
    ASSERT_FALSE(huge);
    ASSERT_NE(http::as_http_error(huge.error()), nullptr);
    EXPECT_TRUE(http::as_http_error(huge.error())->is_body());
}
