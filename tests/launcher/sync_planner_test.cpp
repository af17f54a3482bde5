// Planning an instance's sync: directories, libraries, digests fetched for libraries
// without one, the agent jar and the asset objects.
#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/version/sync.hpp"
#include "shared/base/json.hpp"
#include "shared/files/hashing.hpp"
#include "shared/paths/paths.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::version::sync;
using shared::files::HashAlgo;
using shared::version::asset_metadata::AssetsMetadata;
using shared::version::asset_metadata::ObjectData;
using shared::version::extra_version_metadata::AuthBackend;
using shared::version::extra_version_metadata::ElyByAuthBackend;
using shared::version::extra_version_metadata::ExtraVersionMetadata;
using shared::version::extra_version_metadata::MicrosoftAuthBackend;
using shared::version::extra_version_metadata::OfflineAuthBackend;
using shared::version::extra_version_metadata::TelegramAuthBackend;
using shared::version::version_metadata::VersionMetadata;
using test_support::FakeServer;
using test_support::TempDir;

namespace {

// The log target that LogCapture listens to when a test counts the planner's messages.
constexpr std::string_view PLANNER_TARGET = "launcher::version::sync";
const std::string SHA_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// Mixes digits and letters, so its upper-case form differs and a test can tell whether a fetched
// digest was lowered. It also sorts before SHA_A, which the asset test relies on.
const std::string SHA_B = "0123456789abcdef0123456789abcdef01234567";
// Only the URL and the SHA-1 are given; the SHA-256 keeps its default. The planner compares and
// copies the URL without requesting it.
const AgentJar AGENT{"http://127.0.0.1:1/authlib-injector-1.2.5.jar", SHA_B};

// A parse failure is reported with the offending text and yields an empty Library, so the test
// goes on to its own checks instead of reading an absent value.
Library library(const std::string& text) {
    auto r = shared::json::from_str<Library>(text);
    EXPECT_TRUE(r) << text << ": " << r.error().display();
    return r ? *r : Library{};
}

// The contents match none of the digests used here. Planning looks at whether the file is present,
// not at what it holds.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    test_support::write_file(p, "jar");
}

// The smallest metadata the planner accepts: a chain of one version with a client download. The
// name becomes the instance's directory, and the id names its directories under "versions" and
// "natives".
CompleteVersionMetadata vanilla_like(std::string id = "1.20.1") {
    CompleteVersionMetadata m;
    m.name = "Instance";
    VersionMetadata v;
    v.id = std::move(id);
    v.main_class = "Main";
    v.downloads = shared::version::version_metadata::Downloads{
        .client = shared::version::version_metadata::Download{
            .sha1 = SHA_A, .url = "http://127.0.0.1:1/client.jar"}};
    m.versions.push_back(std::move(v));
    return m;
}

}  // namespace

TEST(SyncPlanner, LibraryEntriesFetchDigestsOnlyForPresentFilesWithoutOne) {
    FakeServer server;
    server.serve("/repo/g/fetched/1/fetched-1.jar.sha1", SHA_B + "\n");
    server.serve("/repo/g/upper/1/upper-1.jar.sha1", "0123456789ABCDEF0123456789ABCDEF01234567");
    // The digests of "absent" and "known" are served although nobody should ask for them. A
    // needless request would then succeed and show up in the counts, and for "known" SHA_B would
    // stand out against the metadata's SHA_A.
    server.serve("/repo/g/absent/1/absent-1.jar.sha1", SHA_B);
    server.serve("/repo/g/known/1/known-1.jar.sha1", SHA_B);
    server.start();
    const std::string repo = server.url("/repo/");
    TempDir dir;
    const fs::path libs = dir.path() / "libraries";

    const std::vector<Library> list = {
        // The metadata's digest is kept and nothing is asked.
        library(R"({"name": "g:known:1", "url": ")" + repo + R"(",
            "downloads": {"artifact": {"sha1": ")" +
                SHA_A + R"(", "url": ")" + repo + R"(k.jar"}}})"),
        library(R"({"name": "g:fetched:1", "url": ")" + repo + R"("})"),
        library(R"({"name": "g:upper:1", "url": ")" + repo + R"("})"),
        library(R"({"name": "g:missing404:1", "url": ")" + repo + R"("})"),
        // Not on disk: no digest is asked for, the download will bring it.
        library(R"({"name": "g:absent:1", "url": ")" + repo + R"("})"),
        // An empty URL leaves nothing to fetch from.
        library(R"({"name": "g:nourl:1",
            "downloads": {"artifact": {"sha1": ")" +
                SHA_A + R"(", "url": ""}}})"),
        // Only the macOS natives.
        library(
            R"({"name": "g:natives:1", "natives": {"osx": "natives-osx", "linux": "natives-linux"},
            "downloads": {"classifiers": {
              "natives-osx": {"sha1": ")" +
            SHA_A + R"(", "url": ")" + repo + R"(n-osx.jar"},
              "natives-linux": {"sha1": ")" +
            SHA_A + R"(", "url": ")" + repo + R"(n-linux.jar"}}}})"),
    };
    // "absent" and "natives" are left out on purpose. The first must then cause no request, while
    // the second keeps the digest from its metadata without being on disk.
    for (const char* a : {"known", "fetched", "upper", "missing404", "nourl"})
        touch(libs / "g" / a / "1" / (std::string(a) + "-1.jar"));

    // Has to exist before the call, since the messages counted below are logged during it.
    net_test::LogCapture log{std::string(PLANNER_TARGET)};
    auto entries = get_libraries_entries(list, libs);
    ASSERT_TRUE(entries) << entries.error().debug();

    auto jar = [&](const std::string& a) { return libs / "g" / a / "1" / (a + "-1.jar"); };
    // Entries come in the order of the list. A 404 leaves the entry in place with no digest,
    // whereas the library with an empty URL gives no entry at all.
    std::vector<CheckEntry> expected = {
        {repo + "k.jar", jar("known"), SHA_A, HashAlgo::sha1},
        {repo + "g/fetched/1/fetched-1.jar", jar("fetched"), SHA_B, HashAlgo::sha1},
        {repo + "g/upper/1/upper-1.jar", jar("upper"), SHA_B, HashAlgo::sha1},
        {repo + "g/missing404/1/missing404-1.jar", jar("missing404"), std::nullopt, HashAlgo::sha1},
        {repo + "g/absent/1/absent-1.jar", jar("absent"), std::nullopt, HashAlgo::sha1},
        {repo + "n-osx.jar", libs / "g" / "natives" / "1" / "natives-osx" / "n-osx.jar", SHA_A,
         HashAlgo::sha1},
    };
    EXPECT_EQ(*entries, expected);

    EXPECT_EQ(server.requests("/repo/g/fetched/1/fetched-1.jar.sha1"), 1u);
    EXPECT_EQ(server.requests("/repo/g/missing404/1/missing404-1.jar.sha1"), 1u);
    EXPECT_EQ(server.requests("/repo/g/known/1/known-1.jar.sha1"), 0u);
    EXPECT_EQ(server.requests("/repo/g/absent/1/absent-1.jar.sha1"), 0u);
    // The three are "fetched", "upper" and "missing404": present on disk and without a digest in
    // their metadata.
    EXPECT_EQ(server.requests(), 3u);

    EXPECT_EQ(
        log.count(spdlog::level::warn, fmt::format("SHA1 hash not found: {:?}",
                                                   repo + "g/missing404/1/missing404-1.jar.sha1")),
        1u);
    EXPECT_EQ(log.count(spdlog::level::info,
                        fmt::format("Skipping library with no URL: {:?}", jar("nourl").string())),
              1u);
}

// Unlike a 404, which just leaves a library without a digest, the failures here make the whole
// call return an error.
TEST(SyncPlanner, FailingDigestRequestsEndTheCall) {
    FakeServer server;
    server.http().Get("/repo/g/broken/1/broken-1.jar.sha1",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server.start();
    TempDir dir;
    const fs::path libs = dir.path() / "libraries";
    // The file must be there, because a digest is asked for only when the library is on disk.
    // Without it the call would succeed without reaching the server.
    touch(libs / "g/broken/1/broken-1.jar");
    const std::string repo = server.url("/repo/");
    auto status = get_libraries_entries(
        {library(R"({"name": "g:broken:1", "url": ")" + repo + R"("})")}, libs);
    ASSERT_FALSE(status);
    const auto* http = shared::http::as_http_error(status.error());
    ASSERT_NE(http, nullptr) << status.error().debug();
    EXPECT_EQ(http->status, 500);

    // An answer that names no digest is no digest to check the file by.
    server.serve("/repo/g/garbage/1/garbage-1.jar.sha1", "<html>moved</html>", "text/html");
    touch(libs / "g/garbage/1/garbage-1.jar");
    auto garbage = get_libraries_entries(
        {library(R"({"name": "g:garbage:1", "url": ")" + repo + R"("})")}, libs);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().display(),
              "The answer at " + repo + "g/garbage/1/garbage-1.jar.sha1 is not a SHA-1 digest");

    // Nobody listening: a connection error, which the caller can tell by its kind.
    const std::string dead =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/";
    auto refused = get_libraries_entries(
        {library(R"({"name": "g:broken:1", "url": ")" + dead + R"("})")}, libs);
    ASSERT_FALSE(refused);
    ASSERT_NE(shared::http::as_http_error(refused.error()), nullptr);
    EXPECT_TRUE(shared::http::as_http_error(refused.error())->is_connect());
}

TEST(SyncPlanner, SilentDigestServerCannotHoldTheSync) {
    net_test::SilentServer silent;
    // The connect limit is four times the request limit, so it is the shorter 500 ms that ends the
    // wait for an answer.
    HashFetchSettings settings;
    settings.connect_timeout = std::chrono::milliseconds(2000);
    settings.request_timeout = std::chrono::milliseconds(500);
    auto got = fetch_hashes({{"/x/a.jar", silent.url("/a.jar.sha1")}}, settings);
    ASSERT_FALSE(got);
    const auto* http = shared::http::as_http_error(got.error());
    ASSERT_NE(http, nullptr) << got.error().debug();
    EXPECT_TRUE(http->is_timeout());
}

TEST(SyncPlanner, OversizedDigestAnswersAreRefused) {
    // A digest followed by far more than a digest text holds, with and without a length.
    const std::string big = std::string(40, 'a') + "\n" + std::string(4096, ' ');
    FakeServer server;
    server.serve("/sized.sha1", big, "text/plain");
    server.http().Get("/unsized.sha1", [&](const httplib::Request&, httplib::Response& res) {
        // A chunked answer announces no length, so the limit has to be applied while reading. With
        // pieces of 256 bytes it is passed by the third, at 768.
        res.set_chunked_content_provider("text/plain", [&big](std::size_t offset,
                                                              httplib::DataSink& sink) {
            if (offset < big.size())
                sink.write(big.data() + offset, std::min<std::size_t>(256, big.size() - offset));
            else
                sink.done();
            return true;
        });
    });
    server.start();
    for (const char* path : {"/sized.sha1", "/unsized.sha1"}) {
        SCOPED_TRACE(path);
        auto got = fetch_hashes({{"/x/a.jar", server.url(path)}});
        ASSERT_FALSE(got);
        const auto* http = shared::http::as_http_error(got.error());
        ASSERT_NE(http, nullptr) << got.error().debug();
        // The type alone would also fit a timeout or a bad status; the text pins the failure to
        // the size limit.
        EXPECT_NE(got.error().display().find("body larger than 512 bytes"), std::string::npos)
            << got.error().display();
    }
}

// Only the digest of an answer is kept, whatever follows it; an answer that holds
// none ends the call with an error naming where it came from.
TEST(SyncPlanner, DigestAnswersKeepOnlyTheDigest) {
    FakeServer server;
    // The layout of checksum tools: digest, two spaces, file name. The next answer has upper-case
    // digits and a CRLF ending, and both must come out as plain SHA_B.
    server.serve("/named.sha1", SHA_B + "  lwjgl-3.3.1.jar\n", "text/plain");
    server.serve("/upper.sha1", "0123456789ABCDEF0123456789ABCDEF01234567\r\n", "text/plain");
    // The digest must come first and be exactly 40 hex digits long. SHA_B.substr(1) has 39. SHA_B
    // + "0" has 41 and must not be cut down to a valid prefix, and neither must the 64 digits of a
    // SHA-256.
    const std::pair<std::string, std::string> refused[] = {
        {"/html.sha1", "<html><body>Not here</body></html>"},
        {"/empty.sha1", ""},
        {"/blank.sha1", " \n"},
        {"/short.sha1", SHA_B.substr(1)},
        {"/long.sha1", SHA_B + "0  a.jar"},
        {"/not-hex.sha1", "g" + SHA_B.substr(1)},
        {"/sha256.sha1", std::string(64, 'a')},
        {"/name-first.sha1", "a.jar " + SHA_B},
        {"/not-utf8.sha1", SHA_B + "  \xff\xfe.jar"},
    };
    for (const auto& [path, body] : refused) server.serve(path, body, "text/plain");
    server.start();

    // Results are keyed by the file's path and not by the URL, so two files with the same digest
    // stay two entries.
    auto got = fetch_hashes(
        {{"/x/a.jar", server.url("/named.sha1")}, {"/x/b.jar", server.url("/upper.sha1")}});
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, (std::map<fs::path, std::string>{{"/x/a.jar", SHA_B}, {"/x/b.jar", SHA_B}}));

    for (const auto& [path, body] : refused) {
        SCOPED_TRACE(path);
        auto bad = fetch_hashes({{"/x/a.jar", server.url(path)}});
        ASSERT_FALSE(bad) << bad->at("/x/a.jar");
        // The text with invalid bytes begins with a good digest, so its own message shows that the
        // encoding is checked before the digest is taken out.
        const std::string expected =
            path == "/not-utf8.sha1" ? " is not UTF-8 text" : " is not a SHA-1 digest";
        EXPECT_NE(bad.error().display().find(server.url(path) + expected), std::string::npos)
            << bad.error().display();
    }
}

TEST(SyncPlanner, DigestRequestsStayWithinTheLimit) {
    FakeServer server;
    // Handlers run on several server threads, so both counters are atomic.
    std::atomic<int> in_flight{0}, peak{0};
    server.http().Get(
        R"(/h/(\d+)\.sha1)", [&](const httplib::Request& req, httplib::Response& res) {
            int now = ++in_flight;
            int seen = peak.load();
            // Raises the peak only when this request's count exceeds it. If another thread changed
            // it meanwhile, compare_exchange_weak reloads `seen` and the comparison is made again,
            // so a higher peak is not overwritten.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Holds each request open for a moment so that concurrent ones overlap and the peak
            // can show it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The digest depends on the number in the path, so a mixed-up result is noticed.
            // Taking it modulo 6 keeps the letter within a to f: request 13 gives 13 % 6 = 1,
            // forty times "b".
            res.set_content(std::string(40, 'a' + static_cast<char>(std::stoi(req.matches[1]) % 6)),
                            "text/plain");
            // Counted down before the answer leaves. With a limit of 1 the client can start the
            // next request as soon as it has the answer, and a later decrement could show two in
            // flight.
            --in_flight;
        });
    server.start();
    std::map<fs::path, std::string> urls;
    // 45 files are more than twice the larger limit, so requests have to wait for others to finish
    // in both rounds.
    for (int i = 0; i < 45; ++i)
        urls["/libs/" + std::to_string(i)] = server.url("/h/" + std::to_string(i) + ".sha1");
    for (std::size_t limit : {std::size_t{20}, std::size_t{1}}) {
        peak = 0;
        HashFetchSettings settings;
        settings.max_in_flight = limit;
        auto got = fetch_hashes(urls, settings);
        ASSERT_TRUE(got) << got.error().debug();
        ASSERT_EQ(got->size(), urls.size());
        for (int i = 0; i < 45; ++i)
            EXPECT_EQ(got->at("/libs/" + std::to_string(i)),
                      std::string(40, 'a' + static_cast<char>(i % 6)));
        // Only an upper bound: how many requests really overlap depends on scheduling, so reaching
        // the limit is not demanded.
        EXPECT_LE(peak.load(), static_cast<int>(limit));
    }
    EXPECT_EQ(MAX_HASH_REQUESTS, 20u);
    // Nothing to fetch makes no request.
    auto none = fetch_hashes({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(SyncPlanner, DirectoriesRefuseNamesThatLeaveTheirRoot) {
    TempDir dir;
    CompleteVersionMetadata ok = vanilla_like();
    // The name and the root version's id each become one directory name. The accepted case shows
    // which goes where: the id under "natives", the name under "instances".
    auto dirs = get_sync_dirs(dir.path(), ok);
    ASSERT_TRUE(dirs) << dirs.error().debug();
    EXPECT_EQ(dirs->libraries, dir.path() / "libraries");
    EXPECT_EQ(dirs->natives, dir.path() / "natives" / "1.20.1");
    EXPECT_EQ(dirs->minecraft, dir.path() / "instances" / "Instance" / "minecraft");

    struct Case {
        const char* name;
        // Goes in as the version id. "." is refused too, although it does not climb, because it
        // would make the version's natives directory the shared "natives" directory itself.
        const char* root;
    } cases[] = {
        {"..", "1.20.1"}, {"a/b", "1.20.1"}, {"", "1.20.1"}, {"Fine", "../up"}, {"Fine", "."}};
    for (const auto& c : cases) {
        // A new directory for each case, so finding it empty afterwards proves that the refusal
        // came before anything was created.
        TempDir fresh;
        CompleteVersionMetadata bad = vanilla_like(c.root);
        bad.name = c.name;
        auto refused = get_sync_dirs(fresh.path(), bad);
        ASSERT_FALSE(refused) << c.name << " " << c.root;
        EXPECT_NE(refused.error().get_if<shared::paths::InvalidPathComponent>(), nullptr);
        EXPECT_TRUE(fs::is_empty(fresh.path())) << c.name << " " << c.root;
    }
}

TEST(SyncPlanner, ForgeLibrariesFollowTheOverriddenListUnchanged) {
    CompleteVersionMetadata m = vanilla_like("1.20.1");
    // The LWJGL entry is one that the built-in overrides replace, while "g:a:1" passes through and
    // later meets a Forge library of the same artifact.
    m.versions[0].libraries = {Library{.name = "org.lwjgl:lwjgl:3.2.2"}, Library{.name = "g:a:1"}};
    auto without = get_sync_libraries(m);
    ASSERT_TRUE(without);
    // The game's LWJGL is replaced; an identical Forge library later is not.
    m.extra = ExtraVersionMetadata{};
    // Each entry tests one thing left undone: no replacement of the old LWJGL, no merging of
    // "g:a:2" with "g:a:1", and no dropping of a library whose rule allows only Linux.
    m.extra->extra_forge_libs = {
        Library{.name = "org.lwjgl:lwjgl:3.2.2"}, Library{.name = "g:a:2"},
        Library{.name = "linux:only:1",
                .rules = std::vector<shared::version::version_metadata::Rule>{
                    {"allow", shared::version::version_metadata::Os{"linux", std::nullopt},
                     std::nullopt}}}};
    auto with = get_sync_libraries(m);
    ASSERT_TRUE(with);
    ASSERT_EQ(with->size(), without->size() + 3);
    // The Forge libraries are appended: the first part equals the list without them, and the last
    // three equal the input in the same order.
    EXPECT_TRUE(std::equal(without->begin(), without->end(), with->begin()));
    EXPECT_EQ(std::vector<Library>(with->end() - 3, with->end()), m.extra->extra_forge_libs);
    EXPECT_EQ(std::count_if(without->begin(), without->end(),
                            [](const Library& l) { return l.name == "org.lwjgl:lwjgl:3.2.2"; }),
              0);
}

TEST(SyncPlanner, AgentJarForEveryBackendButMicrosoft) {
    TempDir dir;
    struct Case {
        // Two levels because there are two ways to have no backend: the outer one empty means no
        // extra metadata, the inner one empty means extra metadata that names none. Both still
        // need the agent.
        std::optional<std::optional<AuthBackend>> extra;  // none: no extra metadata
        bool entry;
    } cases[] = {
        {std::nullopt, true},
        {std::optional<AuthBackend>{}, true},
        {AuthBackend{OfflineAuthBackend{}}, true},
        {AuthBackend{ElyByAuthBackend{"id", "secret"}}, true},
        {AuthBackend{TelegramAuthBackend{"http://127.0.0.1:1/tg"}}, true},
        {AuthBackend{MicrosoftAuthBackend{}}, false},
    };
    for (const auto& c : cases) {
        CompleteVersionMetadata m = vanilla_like();
        if (c.extra) {
            m.extra = ExtraVersionMetadata{};
            m.extra->auth_backend = *c.extra;
        }
        auto got = get_authlib_injector_entry(m, dir.path(), AGENT);
        ASSERT_TRUE(got) << got.error().debug();
        // The result has two layers. An error means the entry could not be built, while success
        // without a value means that this backend needs no agent.
        ASSERT_EQ(got->has_value(), c.entry);
        if (c.entry) {
            EXPECT_EQ(**got,
                      (CheckEntry{AGENT.url, dir.path() / "libraries" / "authlib-injector.jar",
                                  SHA_B, HashAlgo::sha1}));
        }
    }
    // A build without the agent's digest never fetches it unchecked.
    for (const char* sha : {"not-a-digest", "0123456789ABCDEF0123456789ABCDEF01234567"}) {
        auto refused =
            get_authlib_injector_entry(vanilla_like(), dir.path(), AgentJar{AGENT.url, sha});
        EXPECT_FALSE(refused) << sha;
    }
}

TEST(SyncPlanner, AgentJarIsCheckedBySha1WhenGivenElseBySha256) {
    TempDir dir;
    const fs::path jar = dir.path() / "libraries" / "authlib-injector.jar";
    const std::string SHA256_B(64, 'b');
    // A fresh build pins the published SHA-256 of release 1.2.5.
    auto built = get_authlib_injector_entry(vanilla_like(), dir.path());
    ASSERT_TRUE(built) << built.error().debug();
    ASSERT_TRUE(built->has_value());
    EXPECT_EQ(**built,
              (CheckEntry{std::string(shared::build_constants::AUTHLIB_INJECTOR_URL), jar,
                          "3bc9ebdc583b36abd2a65b626c4b9f35f21177fbf42a851606eaaea3fd42ee0f",
                          HashAlgo::sha256}));
    EXPECT_TRUE(std::string(shared::build_constants::AUTHLIB_INJECTOR_URL)
                    .ends_with("/authlib-injector-1.2.5.jar"));

    struct Case {
        std::string sha1, sha256;
        // Carries the algorithm along with the digest, since the entry must name the one its
        // digest belongs to. When both digests are given, the SHA-1 is taken.
        std::optional<std::pair<std::string, HashAlgo>> digest;  // none: refused
    } cases[] = {
        {"", SHA256_B, std::pair{SHA256_B, HashAlgo::sha256}},
        {SHA_B, SHA256_B, std::pair{SHA_B, HashAlgo::sha1}},
        {SHA_B, "", std::pair{SHA_B, HashAlgo::sha1}},
        {"", "", std::nullopt},
        {"", SHA_B, std::nullopt},  // a SHA-1's length is no SHA-256
        {"", std::string(64, 'B'), std::nullopt},
        {"bad", SHA256_B, std::nullopt},  // a broken SHA-1 is not passed over
    };
    for (const auto& c : cases) {
        auto got = get_authlib_injector_entry(vanilla_like(), dir.path(),
                                              AgentJar{AGENT.url, c.sha1, c.sha256});
        // Compares success with the expectation first, so the entry is read only in cases that
        // should have one. A refusal has to be an error and not an entry without a digest.
        ASSERT_EQ(got.has_value(), c.digest.has_value()) << c.sha1 << " " << c.sha256;
        if (!c.digest) continue;
        EXPECT_EQ(**got, (CheckEntry{AGENT.url, jar, c.digest->first, c.digest->second}));
    }
}

// The planner the sync runs: every piece in its order, with the sizes the metadata
// gives, and the asset objects checked by their digest on download, forced or not.
TEST(SyncPlanner, CheckPlanOrderSizesAndAssetBase) {
    // Kept as one string because the same bytes are served and hashed. The index's SHA-1 in the
    // metadata is computed from it, so the download passes its check.
    const std::string index = R"({"objects": {"a.png": {"hash": ")" + SHA_A + R"(", "size": 11},
                        "b.ogg": {"hash": ")" +
                              SHA_B + R"(", "size": 22}}})";
    FakeServer server;
    server.serve("/index/5.json", index);
    server.start();
    SyncServices services;
    services.assets_base_url = "http://127.0.0.1:1/default";
    services.agent = AGENT;

    // Builds fresh metadata for each case, so the extras added to one do not carry over into the
    // next. It reads the server's URL and so has to run after start().
    auto instance = [&] {
        CompleteVersionMetadata m = vanilla_like("plan");  // no built-in overrides
        m.versions[0].downloads->client->size = 777;
        m.versions[0].asset_index = shared::version::version_metadata::AssetIndex{
            "5", shared::files::hash_bytes(index, HashAlgo::sha1), server.url("/index/5.json")};
        m.versions[0].libraries = {library(R"({"name": "g:a:1", "downloads": {"artifact":
            {"sha1": ")" + SHA_B + R"(", "size": 33, "url": "http://127.0.0.1:1/a.jar"}}})")};
        return m;
    };
    struct Case {
        bool extra;  // with extra metadata: a mirror and one include object
        bool force;
        std::string base;
    } cases[] = {
        {false, false, "http://127.0.0.1:1/default"},
        {false, true, "http://127.0.0.1:1/default"},
        {true, false, "http://127.0.0.1:2/mirror"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + (c.force ? " forced" : ""));
        // New directories each time, so no index or object from an earlier case is found on disk.
        TempDir launcher, assets_dir;
        CompleteVersionMetadata m = instance();
        if (c.extra) {
            m.extra = ExtraVersionMetadata{};
            // The mirror takes the place of the default asset base, which shows in the object URLs
            // expected below.
            m.extra->resources_url_base = "http://127.0.0.1:2/mirror";
            m.extra->include = {shared::version::extra_version_metadata::Include{
                .path = "config",
                .objects = {{.path = "config/a.txt", .sha1 = SHA_A, .url = "inc"}}}};
        }
        auto plan = plan_check_entries(launcher.path(), assets_dir.path(), m, c.force, services);
        ASSERT_TRUE(plan) << plan.error().debug();
        EXPECT_EQ(plan->dirs.natives, launcher.path() / "natives" / "plan");
        EXPECT_EQ(plan->library_list, *get_sync_libraries(m));
        auto all = plan->entries();
        // The client, one library, the agent and two asset objects make five; the include object
        // is the sixth.
        ASSERT_EQ(all.size(), c.extra ? 6u : 5u);
        EXPECT_EQ(all[0], (CheckEntry{"http://127.0.0.1:1/client.jar",
                                      launcher.path() / "versions" / "plan" / "plan.jar", SHA_A,
                                      HashAlgo::sha1, 777}));
        EXPECT_EQ(all[1], (CheckEntry{"http://127.0.0.1:1/a.jar",
                                      launcher.path() / "libraries" / "g" / "a" / "1" / "a-1.jar",
                                      SHA_B, HashAlgo::sha1, 33}));
        // Index of the next entry to check. The include object sits between the libraries and the
        // agent, so everything after it moves by one when it is there.
        std::size_t at = 2;
        if (c.extra) {
            EXPECT_EQ(all[at++].url, "inc");
        }
        EXPECT_EQ(all[at++].url, AGENT.url);
        // The objects take up the rest of the plan. They are sorted by URL because their order
        // among themselves is not part of what is tested; SHA_B begins with "0" and comes first.
        std::vector<CheckEntry> objects(all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
        std::sort(objects.begin(), objects.end(),
                  [](const CheckEntry& a, const CheckEntry& b) { return a.url < b.url; });
        // The first two digits name a directory both in the URL and on disk, so SHA_B becomes
        // "01/0123...". A forced sync clears trust_present, so objects already on disk are not
        // taken on trust.
        const auto object = [&](const std::string& h, std::uint64_t size) {
            return CheckEntry{.url = c.base + "/" + h.substr(0, 2) + "/" + h,
                              .path = assets_dir.path() / "objects" / h.substr(0, 2) / h,
                              .hash = h,
                              .algo = HashAlgo::sha1,
                              .size = size,
                              .trust_present = !c.force};
        };
        EXPECT_EQ(objects, (std::vector<CheckEntry>{object(SHA_B, 22), object(SHA_A, 11)}));
    }

    // A root without client download fails before anything is asked or deleted.
    TempDir launcher, assets_dir;
    CompleteVersionMetadata no_client = instance();
    no_client.versions[0].downloads.reset();
    no_client.extra = ExtraVersionMetadata{};
    // The include covers "config" but lists no objects, so a file found there belongs to nothing
    // and would be open to deletion if planning got that far.
    no_client.extra->include = {shared::version::extra_version_metadata::Include{.path = "config"}};
    const fs::path stray =
        launcher.path() / "instances" / "Instance" / "minecraft" / "config" / "x";
    touch(stray);
    // Taken just before the call, as the server has already answered for the cases above. Only a
    // difference would mean a request was made.
    const std::size_t asked = server.requests();
    auto refused =
        plan_check_entries(launcher.path(), assets_dir.path(), no_client, false, services);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Missing client download");
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_EQ(server.requests(), asked);
}

TEST(SyncPlanner, ShuffleKeepsEveryEntry) {
    std::vector<DownloadEntry> entries;
    for (int i = 0; i < 200; ++i)
        entries.push_back(DownloadEntry{fmt::format("u{}", i), fmt::format("/p{}", i), std::nullopt,
                                        HashAlgo::sha1});
    auto shuffled = entries;
    shuffle_download_entries(shuffled);
    // Guards against a shuffle that does nothing, which the comparison of the sorted lists below
    // could not detect.
    EXPECT_NE(shuffled, entries);  // 1 in 200! to fail by chance
    auto by_url = [](const DownloadEntry& a, const DownloadEntry& b) { return a.url < b.url; };
    // Both lists get the same sort because the text order differs from the order of creation:
    // "u10" comes before "u2". Equal lists afterwards mean that nothing was lost, doubled or
    // altered.
    std::sort(shuffled.begin(), shuffled.end(), by_url);
    std::sort(entries.begin(), entries.end(), by_url);
    EXPECT_EQ(shuffled, entries);
}

// The real game version under a loader: every library entry the sync will check is
// for this system, lies in the libraries directory, and carries a digest where the
// metadata gives one; with nothing on disk no digest is requested.
TEST(SyncPlanner, RealChainGivesMacLibraryEntries) {
    TempDir dir;
    fs::create_directories(dir.path() / "versions" / "1.20.1");
    fs::copy_file(fs::path(VORN_FIXTURES_DIR) / "mojang" / "versions" / "1.20.1.json",
                  dir.path() / "versions" / "1.20.1" / "1.20.1.json");
    fs::create_directories(dir.path() / "versions" / "loader");
    // The loader inherits from the real version and adds one library with a repository URL but no
    // digest, the only one of its kind in the chain.
    test_support::write_file(dir.path() / "versions" / "loader" / "loader.json",
                             R"({"id": "loader", "inheritsFrom": "1.20.1", "mainClass": "L",
        "libraries": [{"name": "net.fabricmc:fabric-loader:0.15.0",
                       "url": "http://127.0.0.1:1/maven/"}]})");
    shared::version::version_manifest::VersionInfo info;
    info.id = "loader";
    auto meta = CompleteVersionMetadata::read_local(dir.path(), info);
    ASSERT_TRUE(meta) << meta.error().debug();
    auto libraries = get_sync_libraries(*meta);
    ASSERT_TRUE(libraries);
    auto dirs = get_sync_dirs(dir.path(), *meta);
    ASSERT_TRUE(dirs);
    // The natives directory is named after the root version, not after "loader", the version that
    // was asked for.
    EXPECT_EQ(dirs->natives, dir.path() / "natives" / "1.20.1");
    auto entries = get_libraries_entries(*libraries, dirs->libraries);
    ASSERT_TRUE(entries) << entries.error().debug();
    ASSERT_GT(entries->size(), 40u);
    // The loader's own library comes ahead of the inherited ones, and its URL is put together from
    // the repository and the Maven name.
    EXPECT_EQ(
        (*entries)[0].url,
        "http://127.0.0.1:1/maven/net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar");
    // Being absent from disk, it has no digest requested. Its URL has no listener, so a request
    // would have failed the call above.
    EXPECT_FALSE((*entries)[0].hash);
    std::size_t mac_natives = 0;
    // Starts at the second entry, because the loader's library just checked is the one without a
    // digest.
    for (auto it = entries->begin() + 1; it != entries->end(); ++it) {
        const std::string rel = it->path.lexically_relative(dirs->libraries).generic_string();
        // lexically_relative gives a path starting with ".." for one outside the directory, and an
        // empty one when no relative path can be formed. Either would mean the entry leaves the
        // libraries directory.
        EXPECT_FALSE(rel.empty() || rel.starts_with("..")) << it->path;
        EXPECT_TRUE(it->hash) << rel;
        EXPECT_EQ(rel.find("linux"), std::string::npos) << rel;
        EXPECT_EQ(rel.find("windows"), std::string::npos) << rel;
        // Adds one for a match and nothing otherwise. The text also matches names that go on after
        // it, such as "natives-macos-arm64", so both processor types are counted.
        mac_natives += rel.find("natives-macos") != std::string::npos;
    }
    // LWJGL 3.3.1's modules, each with its Intel and Apple-silicon natives on macOS.
    EXPECT_EQ(mac_natives, 14u);
}
