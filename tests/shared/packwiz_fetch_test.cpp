/*
 * Checks the fetch layer twice over: the URL helpers as plain string tables, then fetch_pack and
 * fetch_metafiles against an HTTP server inside the test process. Each server test registers its
 * routes, starts the server, runs the client and compares both the result and the number of
 * requests that arrived. The two concurrency tests have handlers that block on purpose, so the
 * client's window of 20 becomes visible. Those handlers run on server threads and share counters
 * with the test body under one mutex, which wait_for gives up while it sleeps.
 */
#include "shared/packwiz/fetch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = shared::http;
using namespace shared::packwiz;
using test_support::FakeServer;

std::string example(const std::string& rel) {
    return test_support::read_file(fs::path(VORN_FIXTURES_DIR) / "packwiz" / "example-pack" / rel);
}

http::Client packwiz_client() {
    return http::Client::build().value();
}

// Enough worker threads for every request of a window to be held at once.
void wide_pool(FakeServer& server) {
    // A blocked handler occupies its worker thread, so the pool must be larger than the window of
    // 20, or the pool and not the client would limit the requests in flight. The factory is used
    // when the server begins to listen, so call this before start().
    server.http().new_task_queue = [] { return new httplib::ThreadPool(64); };
}

TEST(PackwizUrls, PackBaseUrl) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/pack.toml", "a/b"},
        {"a/b/pack.toml?x=1/y#z", "a/b"},
        {"a/b/?x", "a/b"},
        {"pack.toml", "pack.toml"},
        {"a#b/c", "a"},
        {"https://host.example", "https:/"},
        {"https://host.example/pack.toml", "https://host.example"},
        {"https://h/p/pack.toml#frag?q", "https://h/p"},
        {"", ""},
    };
    for (const auto& [url, base] : cases) EXPECT_EQ(fetch::pack_base_url(url), base) << url;
}

TEST(PackwizUrls, JoinUrl) {
    // Slashes at the seam collapse to exactly one, even when a side is empty, while slashes inside
    // the path or at its end are kept. Backslashes become slashes. Encoding works on UTF-8 bytes,
    // so one Cyrillic letter turns into two escapes, as in %D0%A1.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"a/", "/b", "a/b"},
        {"a//", "b", "a/b"},
        {"", "b", "/b"},
        {"a", "", "a/"},
        {"https://h/p", "mods/x.pw.toml", "https://h/p/mods/x.pw.toml"},
        {"https://h/p///", "///index.toml", "https://h/p/index.toml"},
        // File names are names, not URL text: every piece is percent-encoded.
        {"https://h/p", "mods/a b#1?.jar", "https://h/p/mods/a%20b%231%3F.jar"},
        {"https://h/p", "100%/x+y&z=1", "https://h/p/100%25/x%2By%26z%3D1"},
        {"https://h/p", "config\\b.cfg", "https://h/p/config/b.cfg"},
        {"https://h/p", "a//b/", "https://h/p/a//b/"},
        {"https://h/p", "Сборка/ё.txt",
         "https://h/p/%D0%A1%D0%B1%D0%BE%D1%80%D0%BA%D0%B0/%D1%91.txt"},
    };
    for (const auto& [base, path, joined] : cases) {
        EXPECT_EQ(fetch::join_url(base, path), joined) << base << " + " << path;
    }
}

TEST(PackwizFetch, ReadsThePackAndItsMetafilesFromTheHost) {
    FakeServer server;
    server.serve("/pack/pack.toml", example("pack.toml"));
    for (const char* m :
         {"mods/borderless-mining.pw.toml", "mods/screenshot-to-clipboard-fabric.pw.toml"}) {
        server.serve(std::string("/pack/") + m, example(m));
    }
    server.start();
    const auto c = packwiz_client();

    // The query belongs to pack.toml alone.
    const std::string url = server.url("/pack/pack.toml?token=abc#top");
    auto pack = fetch::fetch_pack(c, url);
    ASSERT_TRUE(pack) << pack.error().debug();
    EXPECT_EQ(pack->versions.at("minecraft"), "1.19");
    const std::string base = fetch::pack_base_url(url);
    EXPECT_EQ(base, server.url("/pack"));

    // The second path has a leading slash. Joining drops it, so the request still hits the served
    // route, but the result must carry the slash because callers match results by the path they
    // passed in.
    auto metas = fetch::fetch_metafiles(
        c, base,
        {"mods/borderless-mining.pw.toml", "/mods/screenshot-to-clipboard-fabric.pw.toml"});
    ASSERT_TRUE(metas) << metas.error().debug();
    ASSERT_EQ(metas->size(), 2u);
    // Collected into a set so that the test does not depend on the order in which the metafiles
    // come back.
    std::set<std::string> names;
    for (const auto& [path, meta] : *metas) names.insert(path + " -> " + meta.filename);
    // The paths come back as given, not as URLs.
    EXPECT_EQ(names, (std::set<std::string>{
                         "mods/borderless-mining.pw.toml -> borderless-mining-1.1.5+1.19.jar",
                         "/mods/screenshot-to-clipboard-fabric.pw.toml -> "
                         "screenshot-to-clipboard-1.0.9-fabric.jar"}));

    // An empty list succeeds without touching the network, which the unchanged request count
    // proves.
    const std::size_t before = server.requests();
    auto none = fetch::fetch_metafiles(c, base, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(server.requests(), before);
}

TEST(PackwizFetch, RefusesBadDocuments) {
    FakeServer server;
    // The bytes FF and FE occur nowhere in valid UTF-8, so this body has to fail before its TOML
    // is of any interest.
    server.serve("/bad-utf8/pack.toml", std::string("name = \"\xff\xfe\"\n"));
    server.serve("/bad-toml/pack.toml", "name = \n");
    // One byte over the cap. A body of # characters is a valid TOML comment, so size is the only
    // ground for refusing it.
    server.serve("/huge/pack.toml", std::string(fetch::MAX_DOCUMENT_BYTES + 1, '#'));
    server.http().Get("/huge-chunked/pack.toml",
                      [](const httplib::Request&, httplib::Response& res) {
                          // No announced length: the cap must hold while the bytes stream.
                          res.set_chunked_content_provider(
                              "text/plain", [](std::size_t offset, httplib::DataSink& sink) {
                                  // Ends the stream at about twice the cap. A client that ignored
                                  // the cap would then run into a broken response and report some
                                  // other error, instead of reading forever.
                                  if (offset > 2 * fetch::MAX_DOCUMENT_BYTES) return false;
                                  const std::string chunk(1 << 16, '#');
                                  return sink.write(chunk.data(), chunk.size());
                              });
                      });
    // Valid TOML without a download table, so the transfer succeeds and only the metafile parser
    // can object.
    server.serve("/m/bad.pw.toml", "name = \"x\"\nfilename = \"y\"\n");
    server.start();
    const auto c = packwiz_client();

    auto missing = fetch::fetch_pack(c, server.url("/nothing/pack.toml"));
    ASSERT_FALSE(missing);
    const auto* status = http::as_http_error(missing.error());
    ASSERT_NE(status, nullptr) << missing.error().debug();
    EXPECT_TRUE(status->is_status());
    EXPECT_EQ(status->status, 404);

    auto utf8 = fetch::fetch_pack(c, server.url("/bad-utf8/pack.toml"));
    ASSERT_FALSE(utf8);
    const auto* doc = utf8.error().get_if<fetch::DocumentError>();
    ASSERT_NE(doc, nullptr) << utf8.error().debug();
    EXPECT_EQ(doc->kind, fetch::DocumentError::Kind::NotUtf8);

    auto toml = fetch::fetch_pack(c, server.url("/bad-toml/pack.toml"));
    ASSERT_FALSE(toml);
    EXPECT_NE(toml.error().get_if<model::TomlError>(), nullptr) << toml.error().debug();

    // The first path announces its length and the second does not, yet both must end in the same
    // TooLarge error.
    for (const char* path : {"/huge/pack.toml", "/huge-chunked/pack.toml"}) {
        auto huge = fetch::fetch_pack(c, server.url(path));
        ASSERT_FALSE(huge) << path;
        const auto* big = huge.error().get_if<fetch::DocumentError>();
        ASSERT_NE(big, nullptr) << huge.error().debug();
        EXPECT_EQ(big->kind, fetch::DocumentError::Kind::TooLarge);
    }

    // One unreadable metafile fails the whole call; no partial list is returned.
    auto meta = fetch::fetch_metafiles(c, server.url("/m"), {"bad.pw.toml"});
    ASSERT_FALSE(meta);
    EXPECT_NE(meta.error().display().find("missing field `download`"), std::string::npos)
        << meta.error().display();
}

// Polls `done` under `lock` for up to a minute; a plain wait on a condition
// variable returns early under the sanitizers of this toolchain.
template <class Pred>
bool wait_for(std::unique_lock<std::mutex>& lock, Pred done) {
    // The limit turns a lost wakeup condition into a failed expectation instead of a test run that
    // hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The lock is released during the sleep so that other handlers can change the state `done`
        // looks at. The predicate runs only with the lock held, and the caller holds it again on
        // both return paths.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        lock.lock();
    }
    return true;
}

// The server holds every metafile request and lets one go only once as many are
// in flight as the window allows (all that are left, near the end). Requests then
// end one at a time, and the client must refill the window after each.
struct Window {
    // Guards the counters below, which handlers on many server threads change.
    std::mutex mutex;
    int total = 0;
    // Tickets number the requests in order of arrival, independent of the number in their path.
    int next_ticket = 0;
    int in_flight = 0;
    // The highest in_flight seen so far, which shows whether the client ever went over its limit.
    int most = 0;
    int finished = 0;
    std::deque<int> held;
    std::optional<int> released;  // let go, not yet finished
    bool stalled = false;         // a request waited a minute: the window never filled

    // With 45 requests this stays 20 until 25 have finished, then falls by one for each further
    // finish: after 26 it is 19, at the last one it is 1.
    int expected() const { return std::min(20, total - finished); }
};

TEST(PackwizFetch, KeepsTwentyRequestsInFlightAndNeverMore) {
    FakeServer server;
    wide_pool(server);
    Window w;
    w.total = 45;
    server.http().Get(
        R"(/pack/mods/m(\d+)\.pw\.toml)", [&](const httplib::Request& req, httplib::Response& res) {
            {
                std::unique_lock lock(w.mutex);
                const int me = w.next_ticket++;
                ++w.in_flight;
                w.most = std::max(w.most, w.in_flight);
                w.held.push_back(me);
                // The predicate also does the choosing: whichever waiter first sees a full window
                // releases the oldest ticket, which need not be its own. While `released` is set
                // nobody else is chosen. Once ticket 0 leaves, in_flight is 19 against an expected
                // 20, so nothing moves until the client sends request 21.
                const bool ok = wait_for(lock, [&] {
                    if (!w.released && w.in_flight == w.expected() && !w.held.empty()) {
                        w.released = w.held.front();
                        w.held.pop_front();
                    }
                    return w.released == me;
                });
                if (!ok) {
                    w.stalled = true;
                    // A ticket that gave up must leave the queue, or it could later be released
                    // with nobody waiting for it, and the remaining requests would stall.
                    std::erase(w.held, me);
                }
                if (w.released == me) w.released.reset();
                // Both counters change under the same lock as the release, so expected() is never
                // compared with a half-updated state.
                --w.in_flight;
                ++w.finished;
            }
            // The file name repeats the number from the URL, which lets the test check that each
            // body ended up with its own path.
            res.set_content("name = \"M\"\nfilename = \"m" + req.matches[1].str() +
                                ".jar\"\n[download]\nurl = \"https://x/m.jar\"\n",
                            "application/toml");
        });
    server.start();

    std::vector<std::string> paths;
    for (int i = 0; i < w.total; ++i) paths.push_back("mods/m" + std::to_string(i) + ".pw.toml");
    auto metas = fetch::fetch_metafiles(packwiz_client(), server.url("/pack"), paths);
    ASSERT_TRUE(metas) << metas.error().debug();
    ASSERT_EQ(metas->size(), 45u);
    std::set<std::string> got;
    for (const auto& [path, meta] : *metas) {
        // Drops the four characters of ".jar" and rebuilds the path: "m7.jar" gives
        // "mods/m7.pw.toml".
        EXPECT_EQ("mods/" + meta.filename.substr(0, meta.filename.size() - 4) + ".pw.toml", path);
        got.insert(path);
    }
    // Together with the size of 45 this shows that each path came back exactly once.
    EXPECT_EQ(got, std::set<std::string>(paths.begin(), paths.end()));
    std::lock_guard lock(w.mutex);
    EXPECT_FALSE(w.stalled) << "fewer than 20 requests were ever in flight together";
    EXPECT_EQ(w.most, 20);
    EXPECT_EQ(server.requests(), 45u);
}

TEST(PackwizFetch, FirstFailureWinsAndAbortsTheOtherRequests) {
    FakeServer server;
    wide_pool(server);
    std::mutex mutex;
    // Counts the endless requests that reached the server; `aborted` counts those among them whose
    // response was cut off.
    int hanging = 0;
    int aborted = 0;
    server.http().Get(R"(/pack/mods/ok\d+\.pw\.toml)",
                      [&](const httplib::Request&, httplib::Response& res) {
                          {
                              std::lock_guard lock(mutex);
                              ++hanging;
                          }
                          // Sends a byte now and then and never ends, until the client goes away;
                          // the server then gives up on the response and says so to the releaser.
                          // (Not a text type: the server would gzip it and hold the bytes back.)
                          res.set_chunked_content_provider(
                              "application/octet-stream",
                              [](std::size_t, httplib::DataSink& sink) {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                  // The write fails once the client has closed the connection, and
                                  // returning that result ends the response with success set to
                                  // false.
                                  return sink.write("#", 1);
                              },
                              [&](bool success) {
                                  std::lock_guard lock(mutex);
                                  if (!success) ++aborted;
                              });
                      });
    server.http().Get("/pack/mods/gone.pw.toml",
                      [&](const httplib::Request&, httplib::Response& res) {
                          // Fails only once the rest of the window is running.
                          std::unique_lock lock(mutex);
                          // The window of 20 minus this request leaves 19. Answering earlier could
                          // let the client fail before the others had started, and there would be
                          // nothing to abort.
                          wait_for(lock, [&] { return hanging == 19; });
                          res.status = 404;
                      });
    server.start();

    std::vector<std::string> paths;
    for (int i = 0; i < 30; ++i) {
        // Index 5 lies within the first 20 paths, so the failing request is in flight from the
        // start, and ten paths are still waiting when it fails.
        paths.push_back(i == 5 ? "mods/gone.pw.toml" : "mods/ok" + std::to_string(i) + ".pw.toml");
    }
    auto metas = fetch::fetch_metafiles(packwiz_client(), server.url("/pack"), paths);
    ASSERT_FALSE(metas);
    const auto* e = http::as_http_error(metas.error());
    ASSERT_NE(e, nullptr) << metas.error().debug();
    EXPECT_TRUE(e->is_status());
    // The reported error must be the 404 that caused the abort, not one from a request that was
    // dropped because of it.
    EXPECT_EQ(e->status, 404);

    // The 19 others were really dropped, and nothing new was started.
    std::unique_lock lock(mutex);
    // The server notices a closed connection only at a later write, so the count is polled and not
    // read once.
    EXPECT_TRUE(wait_for(lock, [&] { return aborted == 19; })) << aborted << " of 19 aborted";
    EXPECT_EQ(hanging, 19);
    // The 19 endless requests and the failing one; the ten waiting paths were never asked for.
    EXPECT_EQ(server.requests(), 20u);
}

}  // namespace
