// Fetching manifests and bringing metadata files up to date, against a fake server.
#include <gtest/gtest.h>

#include "shared/files/hashing.hpp"
#include "shared/http/http.hpp"
#include "shared/loader_generator/vanilla_lookup.hpp"
#include "shared/utils/connect_error.hpp"
#include "shared/version/asset_metadata.hpp"
#include "shared/version/version_manifest.hpp"
#include "shared/version/version_metadata.hpp"
#include "support/fake_server.hpp"
#include "support/fixtures.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::version;
using test_support::FakeServer;
using test_support::read_file;
using test_support::write_file;

namespace {

using test_support::fixture_text;

// Every test gets a fresh directory and server, so request counts start at zero. Tests register
// their routes first and then call start().
class MetadataDownloadTest : public ::testing::Test {
  protected:
    test_support::TempDir tmp;
    FakeServer server;
};

}  // namespace

TEST_F(MetadataDownloadTest, ManifestFetchReadsTheRealDocument) {
    server.serve("/mc/game/version_manifest_v2.json",
                 fixture_text("mojang/version_manifest_v2.json"), "application/json");
    server.start();
    auto m =
        version_manifest::VersionManifest::fetch(server.url("/mc/game/version_manifest_v2.json"));
    ASSERT_TRUE(m) << m.error().debug();
    ASSERT_FALSE(m->versions.empty());
    EXPECT_EQ(m->versions.front().id, "26.3-snapshot-9");
    EXPECT_EQ(m->versions.front().sha1, "cc88c84a24aa6e73ec4b0c7b2237a36056b23563");
    // The real manifest entries carry neither a name nor parents; both fields must parse as empty
    // instead of failing as missing.
    EXPECT_FALSE(m->versions.front().name);
    EXPECT_TRUE(m->versions.front().inherits_from.empty());
    EXPECT_TRUE(utils::get_vanilla_version_info(*m, "1.7.10"));
}

TEST_F(MetadataDownloadTest, ManifestFetchFailuresAreClassified) {
    // A 523 answer has to count as a connect error although a server did reply, unlike the 404
    // below. The classification therefore depends on the status, not just on whether a response
    // arrived.
    server.http().Get("/523",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 523; });
    // This is valid JSON whose version entry has an id but no url, so the failure comes from
    // decoding and not from the transport.
    server.serve("/broken", "{\"versions\": [{\"id\": \"x\"}]}", "application/json");
    server.start();

    auto not_found = version_manifest::VersionManifest::fetch(server.url("/missing"));
    ASSERT_FALSE(not_found);
    ASSERT_NE(http::as_http_error(not_found.error()), nullptr);
    EXPECT_EQ(http::as_http_error(not_found.error())->status, 404);
    EXPECT_FALSE(utils::is_connect_error(not_found.error()));

    auto gone = version_manifest::VersionManifest::fetch(server.url("/523"));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(utils::is_connect_error(gone.error()));

    // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
    // look at.
    auto closed = version_manifest::VersionManifest::fetch(
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/m.json");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(utils::is_connect_error(closed.error()));

    auto broken = version_manifest::VersionManifest::fetch(server.url("/broken"));
    ASSERT_FALSE(broken);
    // A decode failure is also carried as an HTTP error, so a non-null result here does not by
    // itself mean a bad status; is_decode() tells the two apart.
    ASSERT_NE(http::as_http_error(broken.error()), nullptr);
    EXPECT_TRUE(http::as_http_error(broken.error())->is_decode());
    EXPECT_NE(broken.error().debug().find("missing field `url`"), std::string::npos);
    EXPECT_FALSE(utils::is_connect_error(broken.error()));
}

TEST_F(MetadataDownloadTest, VersionMetadataIsDownloadedOnlyWhenMissingOrDifferent) {
    const std::string doc = fixture_text("mojang/versions/1.20.1.json");
    server.serve("/v/1.20.1.json", doc, "application/json");
    server.start();
    const fs::path versions = tmp.path() / "versions";
    // The digest is computed from the served text, so a correct download passes the check and a
    // later read can recognise the file as current.
    const version_manifest::MetadataInfo info{
        .id = "1.20.1",
        .url = server.url("/v/1.20.1.json"),
        .sha1 = files::hash_bytes(doc, files::HashAlgo::sha1)};

    auto first = version_metadata::VersionMetadata::read_or_download(info, versions);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(first->id, "1.20.1");
    EXPECT_EQ(read_file(versions / "1.20.1" / "1.20.1.json"), doc);
    EXPECT_EQ(server.requests("/v/1.20.1.json"), 1u);

    auto second = version_metadata::VersionMetadata::read_or_download(info, versions);
    ASSERT_TRUE(second);
    // The second result comes from the file on disk and must equal the one parsed after the
    // download.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(server.requests("/v/1.20.1.json"), 1u) << "a current file is not fetched again";

    // The stale file is itself complete, parseable metadata. Its digest is therefore the one thing
    // that can trigger the new download, which raises the count from 1 to 2.
    write_file(versions / "1.20.1" / "1.20.1.json",
               R"({"id": "stale", "mainClass": "x", "libraries": []})");
    auto third = version_metadata::VersionMetadata::read_or_download(info, versions);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->id, "1.20.1");
    EXPECT_EQ(server.requests("/v/1.20.1.json"), 2u);

    // An empty directory in the way is replaced by the file; one with anything in
    // it is never removed for a download: the error names it.
    const fs::path file = versions / "1.20.1" / "1.20.1.json";
    // Puts a directory holding "junk" where the file belongs. The download must fail and leave
    // "junk" in place; once that is removed, the directory is empty and may be replaced.
    fs::remove(file);
    fs::create_directories(file / "junk");
    auto refused = version_metadata::VersionMetadata::read_or_download(info, versions);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find(file.string()), std::string::npos)
        << refused.error().display();
    EXPECT_TRUE(fs::is_directory(file / "junk"));
    fs::remove(file / "junk");
    ASSERT_TRUE(version_metadata::VersionMetadata::read_or_download(info, versions));
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST_F(MetadataDownloadTest, VersionMetadataFailures) {
    // Lacks mainClass, so it parses as JSON but not as version metadata. The same body serves the
    // digest mismatch and the decoding failure below.
    const std::string bad = R"({"id": "x", "libraries": []})";
    server.serve("/bad.json", bad, "application/json");
    server.start();
    const fs::path versions = tmp.path() / "versions";

    // The answer is a 404, so the digest "00" is not what makes this call fail.
    auto missing = version_metadata::VersionMetadata::read_or_download(
        {.id = "x", .url = server.url("/nope.json"), .sha1 = "00"}, versions);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(utils::is_connect_error(missing.error()));
    EXPECT_EQ(server.requests("/nope.json"), 1u) << "a 404 is not retried";
    EXPECT_FALSE(fs::exists(versions / "x" / "x.json"));

    // Content that differs from its digest never lands.
    auto differs = version_metadata::VersionMetadata::read_or_download(
        {.id = "x", .url = server.url("/bad.json"), .sha1 = "00"}, versions);
    ASSERT_FALSE(differs);
    EXPECT_FALSE(utils::is_connect_error(differs.error()));
    EXPECT_FALSE(fs::exists(versions / "x" / "x.json"));

    // Here the digest matches the body, so the check passes and parsing is reached; the error must
    // name the missing field.
    auto invalid = version_metadata::VersionMetadata::read_or_download(
        {.id = "x",
         .url = server.url("/bad.json"),
         .sha1 = files::hash_bytes(bad, files::HashAlgo::sha1)},
        versions);
    ASSERT_FALSE(invalid);
    EXPECT_NE(invalid.error().debug().find("missing field `mainClass`"), std::string::npos);

    // Joined to the versions directory, this id would lead to a sibling of it.
    auto hostile = version_metadata::VersionMetadata::read_or_download(
        {.id = "../escape", .url = server.url("/bad.json"), .sha1 = "00"}, versions);
    ASSERT_FALSE(hostile);
    EXPECT_NE(hostile.error().display().find("../escape"), std::string::npos);
    // Both places are checked: where the ".." would lead, and where the file would land if the
    // ".." were merely dropped.
    EXPECT_FALSE(fs::exists(tmp.path() / "escape"));
    EXPECT_FALSE(fs::exists(versions / "escape"));
}

TEST_F(MetadataDownloadTest, AssetIndexIsCheckedByItsDigest) {
    const std::string index = fixture_text("mojang/assets/indexes/1.7.10.json");
    server.serve("/indexes/1.7.10.json", index, "application/json");
    server.start();
    const fs::path assets = tmp.path() / "assets";
    // The digest the game maker publishes for this very file.
    const version_metadata::AssetIndex ref{.id = "1.7.10",
                                           .sha1 = "1863782e33ce7b584fc45b037325a1964e095d3e",
                                           .url = server.url("/indexes/1.7.10.json")};
    // Guards the fixture: if its bytes changed, this would stop the test here instead of letting
    // the download below fail with a misleading digest error.
    ASSERT_EQ(files::hash_bytes(index, files::HashAlgo::sha1), ref.sha1);

    auto first = asset_metadata::AssetsMetadata::read_or_download(ref, assets);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_FALSE(first->objects.empty());
    EXPECT_EQ(server.requests("/indexes/1.7.10.json"), 1u);

    auto again = asset_metadata::AssetsMetadata::read_or_download(ref, assets);
    ASSERT_TRUE(again);
    // The count stays at 1 after this call, so the objects were read from the stored index.
    EXPECT_EQ(again->objects.size(), first->objects.size());
    EXPECT_EQ(server.requests("/indexes/1.7.10.json"), 1u);

    // The replacement is a valid index with no objects. Accepting it because it parses would give
    // size 0, so the equal size below shows that the digest decided and the real index was fetched
    // again.
    write_file(assets / "indexes" / "1.7.10.json", "{\"objects\": {}}");
    auto replaced = asset_metadata::AssetsMetadata::read_or_download(ref, assets);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->objects.size(), first->objects.size());
    EXPECT_EQ(server.requests("/indexes/1.7.10.json"), 2u);
}
