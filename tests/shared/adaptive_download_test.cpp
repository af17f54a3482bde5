#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/files/hashing.hpp"
#include "shared/http/http.hpp"
#include "shared/utils/connect_error.hpp"
#include "support/digests.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

using namespace shared;
using namespace std::chrono_literals;
using adaptive_download::ConcurrencyControl;
using adaptive_download::SlidingWindow;
using files::DownloadEntry;
using files::HashAlgo;
using test_support::FakeServer;
using test_support::read_file;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

constexpr const char* TARGET = "shared::adaptive_download";

DownloadEntry entry(std::string url, fs::path path, std::optional<std::string> hash = {},
                    HashAlgo algo = HashAlgo::sha1) {
    DownloadEntry e;
    e.url = std::move(url);
    e.path = std::move(path);
    e.hash = std::move(hash);
    e.algo = algo;
    return e;
}

using test_support::sha1_of;

// Shorter limits than the real ones, so that a stall costs two seconds; still far above any pause
// of a local transfer on a loaded machine under a sanitizer.
adaptive_download::Settings fast() {
    adaptive_download::Settings s;
    s.chunk_timeout = 2s;
    s.response_timeout = 10s;
    return s;
}

// Holds a server handler until opened (at the latest when it goes out of scope), so that a stall
// lasts as long as the test needs, not a guessed time. The cap only ends a broken test.
// Handlers wait through a `waiter()`, which shares the state: a handler that wakes after the
// test has ended never touches a gate that is gone.
class Gate {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
    };

  public:
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() { open(); }
    void open() {
        {
            std::lock_guard lock(state_->mutex);
            state_->open = true;
        }
        state_->cv.notify_all();
    }
    std::function<void()> waiter() const {
        return [state = state_] {
            std::unique_lock lock(state->mutex);
            state->cv.wait_for(lock, 60s, [&] { return state->open; });
        };
    }

  private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::vector<std::string> dir_listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(e.path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Every case runs with the transfers on one thread and spread over two.
class Download : public ::testing::TestWithParam<unsigned> {
  protected:
    test_support::TempDir dir;
    FakeServer server;
    std::shared_ptr<net_test::CountingProgress> progress =
        std::make_shared<net_test::CountingProgress>();
    net_test::LogCapture log{TARGET};

    fs::path at(const std::string& rel) const { return dir.path() / rel; }
    Status run(std::vector<DownloadEntry> entries, adaptive_download::Settings s = fast(),
               std::stop_token stop = {}) {
        s.shards = GetParam();
        return adaptive_download::download_files(std::move(entries), progress, s, stop);
    }
};

INSTANTIATE_TEST_SUITE_P(Shards, Download, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& i) {
                             return i.param == 1 ? std::string("OneThread")
                                                 : std::string("TwoThreads");
                         });

TEST_P(Download, EmptyListSucceedsAtOnceWithLengthZero) {
    server.start();
    ASSERT_TRUE(run({}));
    EXPECT_EQ(progress->length_calls, 1u);
    EXPECT_EQ(progress->length, 0u);
    EXPECT_EQ(server.requests(), 0u);
}

TEST_P(Download, FetchesMissingAndDifferentFilesIntoPlaceAndVerifiesThem) {
    server.serve("/a", "alpha");
    server.serve("/b", "bravo, the new one");
    server.serve("/c", "charlie");
    server.serve("/big", std::string(2 * 1024 * 1024 + 5, 'z'));
    server.serve("/empty", "");
    server.start();
    write_file(at("b.txt"), "bravo, the old one");

    ASSERT_TRUE(run({
        entry(server.url("/a"), at("deep/er/a.txt"), sha1_of("alpha")),
        entry(server.url("/b"), at("b.txt"), sha1_of("bravo, the new one")),
        entry(server.url("/c"), at("c.txt")),  // no digest: taken as delivered
        entry(server.url("/big"), at("big.bin"),
              files::hash_bytes(std::string(2 * 1024 * 1024 + 5, 'z'), HashAlgo::sha256),
              HashAlgo::sha256),
        entry(server.url("/empty"), at("empty"), sha1_of("")),
    }));
    EXPECT_EQ(read_file(at("deep/er/a.txt")), "alpha");
    EXPECT_EQ(read_file(at("b.txt")), "bravo, the new one");
    EXPECT_EQ(read_file(at("c.txt")), "charlie");
    EXPECT_EQ(fs::file_size(at("big.bin")), 2u * 1024 * 1024 + 5);
    EXPECT_EQ(read_file(at("empty")), "");
    EXPECT_EQ(progress->length, 5u);
    EXPECT_EQ(progress->position, 5u);
    EXPECT_EQ(progress->finishes, 0u);
    EXPECT_EQ(dir_listing(dir.path()),
              (std::vector<std::string>{"b.txt", "big.bin", "c.txt", "deep", "deep/er",
                                        "deep/er/a.txt", "empty"}));
}

TEST_P(Download, CheckThenDownloadFetchesOnlyWhatIsMissingOrDifferent) {
    server.serve("/same", "same");
    server.serve("/changed", "changed, new");
    server.serve("/missing", "missing");
    server.start();
    write_file(at("same"), "same");
    write_file(at("changed"), "changed, old");
    auto check = [&](std::string rel) {
        files::CheckEntry c;
        c.url = server.url(fmt::format("/{}", rel));
        c.path = at(rel);
        std::string body = rel == "changed" ? "changed, new" : rel;
        c.hash = sha1_of(body);
        return c;
    };
    std::vector<files::CheckEntry> entries = {check("same"), check("changed"), check("missing")};
    auto bar = progress::no_progress_bar();
    auto needed = files::get_download_entries(entries, bar);
    ASSERT_TRUE(needed) << needed.error().debug();
    ASSERT_EQ(needed->size(), 2u);
    ASSERT_TRUE(run(std::move(*needed)));
    EXPECT_EQ(server.requests("/same"), 0u);
    EXPECT_EQ(server.requests("/changed"), 1u);
    EXPECT_EQ(server.requests("/missing"), 1u);
    EXPECT_EQ(read_file(at("changed")), "changed, new");
    EXPECT_EQ(read_file(at("missing")), "missing");

    // Everything is in place now: the next check asks for nothing.
    auto again = files::get_download_entries(entries, bar);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

TEST_P(Download, EntriesForOnePathAreFetchedOnceFromTheLastOfThem) {
    server.serve("/first", "first");
    server.serve("/second", "second");
    server.start();
    ASSERT_TRUE(run({entry(server.url("/first"), at("f")),
                     entry(server.url("/second"), at("./f"), sha1_of("second"))}));
    EXPECT_EQ(read_file(at("f")), "second");
    EXPECT_EQ(server.requests("/first"), 0u);
    EXPECT_EQ(server.requests("/second"), 1u);
    EXPECT_EQ(progress->length, 1u);
    EXPECT_EQ(progress->position, 1u);

    // Paths in other letter case are one file on macOS's volumes: two transfers
    // there would write one file at once.
    server.serve("/third", "third");
    ASSERT_TRUE(run({entry(server.url("/first"), at("Mods/Ärger.JAR")),
                     entry(server.url("/third"), at("mods/ärger.jar"), sha1_of("third"))}));
    EXPECT_EQ(server.requests("/first"), 0u);
    EXPECT_EQ(server.requests("/third"), 1u);
    EXPECT_EQ(read_file(at("mods/ärger.jar")), "third");
    EXPECT_FALSE(fs::exists(at("Mods")));
}

TEST_P(Download, NotFoundEndsTheRunOnceAndIsNoConnectionError) {
    server.serve("/ok1", "one");
    server.serve("/ok2", "two");
    std::atomic<int> missing_calls{0};
    server.http().Get("/missing", [&, this](const httplib::Request&, httplib::Response& res) {
        ++missing_calls;
        // The others finish first, however slow the machine.
        for (int i = 0; i < 500 && !(fs::exists(at("ok1")) && fs::exists(at("ok2"))); ++i)
            std::this_thread::sleep_for(10ms);
        res.status = 404;
        res.set_content("not here", "text/html");
    });
    server.start();
    Status st = run({entry(server.url("/missing"), at("missing")),
                     entry(server.url("/ok1"), at("ok1")), entry(server.url("/ok2"), at("ok2"))});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(),
              fmt::format("HTTP status client error (404 Not Found) for url ({})",
                          server.url("/missing")));
    EXPECT_FALSE(utils::is_connect_error(st.error()));
    EXPECT_EQ(missing_calls, 1);
    EXPECT_FALSE(fs::exists(at("missing")));
    EXPECT_EQ(read_file(at("ok1")), "one");
    EXPECT_EQ(read_file(at("ok2")), "two");
    EXPECT_EQ(
        log.count(spdlog::level::debug, fmt::format("Error downloading {}: {}",
                                                    server.url("/missing"), st.error().debug())),
        1u);
}

TEST_P(Download, Status523AndStalledBodiesAreRetried) {
    std::atomic<int> flaky{0}, stalling{0};
    Gate retried;
    server.http().Get("/flaky", [&](const httplib::Request&, httplib::Response& res) {
        if (flaky++ < 2) {
            res.status = 523;
            return;
        }
        res.set_content("finally", "text/plain");
    });
    server.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        bool stall = stalling++ == 0;
        if (!stall) retried.open();
        res.set_content_provider(
            10, "text/plain",
            [stall, wait = retried.waiter()](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write("01234", 5);
                if (stall) wait();  // until the client has given up and asked again
                sink.write("56789", 5);
                return true;
            });
    });
    server.start();
    ASSERT_TRUE(run({entry(server.url("/flaky"), at("flaky"), sha1_of("finally")),
                     entry(server.url("/stall"), at("stall"), sha1_of("0123456789"))}));
    EXPECT_EQ(read_file(at("flaky")), "finally");
    EXPECT_EQ(read_file(at("stall")), "0123456789");
    EXPECT_EQ(flaky, 3);
    EXPECT_EQ(stalling, 2);
    EXPECT_EQ(log.count(spdlog::level::debug,
                        fmt::format("Timeout downloading {}", server.url("/flaky"))),
              2u);
    EXPECT_EQ(log.count(spdlog::level::debug,
                        fmt::format("Timeout downloading {}", server.url("/stall"))),
              1u);
    EXPECT_EQ(progress->position, 2u);
}

TEST_P(Download, ClosedPortTakesTheWholeRoadDownToGivingUp) {
    std::string base = fmt::format("http://127.0.0.1:{}", test_support::closed_port());
    Status st = run(
        {entry(base + "/a", at("a")), entry(base + "/b", at("b")), entry(base + "/c", at("c"))});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "Connection timed out");
    EXPECT_EQ(st.error().debug(), "ConnectionTimeout");
    EXPECT_NE(st.error().get_if<adaptive_download::AdaptiveDownloadError>(), nullptr);
    EXPECT_TRUE(utils::is_connect_error(st.error()));

    std::size_t attempts = 0;
    std::vector<std::string> road;
    for (const auto& r : log.records()) {
        if (r.text.starts_with(fmt::format("Timeout downloading {}", base)))
            ++attempts;
        else
            road.push_back(std::string(spdlog::level::to_string_view(r.level).data()) + " " +
                           r.text);
    }
    // With two threads, the other thread's attempt in flight when the run gives up may
    // end and give up as well.
    EXPECT_GE(attempts, 25u);
    EXPECT_LE(attempts, 24u + GetParam());
    road.erase(std::unique(road.begin(), road.end()), road.end());
    EXPECT_EQ(road, (std::vector<std::string>{
                        "debug New concurrency: 3", "debug New concurrency: 2",
                        "debug New concurrency: 1", "warning Timeouts at min concurrency: 1"}));
    EXPECT_EQ(progress->position, 0u);
    EXPECT_FALSE(fs::exists(at("a")));
}

TEST_P(Download, ServerThatNeverAnswersCountsAsATimeout) {
    net_test::SilentServer silent;
    adaptive_download::Settings s = fast();
    s.response_timeout = 100ms;
    Status st = run({entry(silent.url("/x"), at("x"))}, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().display(), "Connection timed out");
    EXPECT_EQ(
        log.count(spdlog::level::debug, fmt::format("Timeout downloading {}", silent.url("/x"))),
        25u);
}

TEST_P(Download, BodyThatDiffersFromItsDigestNeverReplacesTheTarget) {
    server.serve("/f", "tampered");
    server.start();
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"other digest", sha1_of("genuine")},
        {"digest in upper case",
         [] {
             std::string d = sha1_of("tampered");
             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return d;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("f.jar"), "old and good");
        Status st = run({entry(server.url("/f"), at("f.jar"), c.expected)});
        ASSERT_FALSE(st);
        const auto* m = st.error().get_if<adaptive_download::HashMismatch>();
        ASSERT_NE(m, nullptr) << st.error().debug();
        EXPECT_EQ(m->expected, c.expected);
        EXPECT_EQ(m->computed, sha1_of("tampered"));
        std::string text = st.error().display();
        EXPECT_NE(text.find(at("f.jar").string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
        EXPECT_NE(text.find(sha1_of("tampered")), std::string::npos) << text;
        EXPECT_FALSE(utils::is_connect_error(st.error()));
        EXPECT_EQ(read_file(at("f.jar")), "old and good");
    }
    EXPECT_EQ(server.requests("/f"), 2u);  // fatal, not retried
}

TEST_P(Download, FileSystemFailuresEndTheRunWithoutRetrying) {
    server.serve("/f", "content");
    server.start();
    write_file(at("blocker"), "a file where a directory should be");
    fs::create_directories(at("busy.tmp"));
    struct Case {
        const char* name;
        fs::path target;
        std::string text;  // empty: the system's own text
    } cases[] = {
        {"parent is a file", at("blocker/f"), ""},
        {"temporary path is a directory", at("busy"),
         fmt::format("Failed to create temp file \"{}\": Is a directory", at("busy.tmp").string())},
    };
    std::size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = run({entry(server.url("/f"), c.target)});
        ASSERT_FALSE(st);
        if (!c.text.empty()) {
            EXPECT_EQ(st.error().display(), c.text);
        }
        EXPECT_FALSE(utils::is_connect_error(st.error())) << st.error().debug();
        EXPECT_FALSE(adaptive_download::is_timeout_error(st.error()));
        EXPECT_EQ(server.requests("/f"), ++requests);
    }
    EXPECT_EQ(read_file(at("blocker")), "a file where a directory should be");
    EXPECT_TRUE(fs::is_directory(at("busy.tmp")));
}

TEST_P(Download, ConnectionCutMidBodyLeavesNothingAtTheTarget) {
    std::atomic<int> requests{0};
    server.http().Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content_provider(1000, "application/octet-stream",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(std::string(600, 'x').data(), 600);
                                     return false;
                                 });
    });
    server.start();
    write_file(at("old"), "old content");
    Status st = run({entry(server.url("/cut"), at("old")), entry(server.url("/cut"), at("new"))});
    ASSERT_FALSE(st);
    // Retried like a lost connection, but the server was there and sent too
    // little: that, not "Connection timed out", is what the run reports.
    EXPECT_EQ(st.error().display(), "error reading response body for url (" + server.url("/cut") +
                                        "): connection closed before message completed");
    EXPECT_FALSE(utils::is_connect_error(st.error()));
    EXPECT_EQ(requests, 25);
    EXPECT_EQ(dir_listing(dir.path()), (std::vector<std::string>{"old"}));
    EXPECT_EQ(read_file(at("old")), "old content");
    EXPECT_FALSE(fs::exists(at("new")));
}

TEST_P(Download, ReplacesAnEmptyDirectoryAndOverwritesAStaleTemporaryFile) {
    server.serve("/d", "now a file");
    server.serve("/t", "short");
    server.start();
    fs::create_directories(at("d"));
    write_file(at("t.tmp"), "a much longer leftover of an earlier failed run");
    ASSERT_TRUE(run({entry(server.url("/d"), at("d")), entry(server.url("/t"), at("t"))}));
    EXPECT_EQ(read_file(at("d")), "now a file");
    EXPECT_EQ(read_file(at("t")), "short");
    EXPECT_EQ(dir_listing(dir.path()), (std::vector<std::string>{"d", "t"}));
}

// Metadata can name a folder of other files as a target (a classifier and URL
// that together name a libraries directory): that tree is never removed.
TEST_P(Download, ANonEmptyDirectoryAtATargetIsRefusedAndKept) {
    server.serve("/d", "now a file");
    server.start();
    fs::create_directories(at("d/inner/deeper"));
    write_file(at("d/inner/deeper/x"), "x");
    Status st = run({entry(server.url("/d"), at("d"))});
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().display(),
        fmt::format("Refusing to replace the non-empty directory \"{}\" with a downloaded file",
                    at("d").string()));
    EXPECT_FALSE(adaptive_download::is_timeout_error(st.error()));
    EXPECT_EQ(read_file(at("d/inner/deeper/x")), "x");
    EXPECT_EQ(dir_listing(dir.path()),
              (std::vector<std::string>{"d", "d/inner", "d/inner/deeper", "d/inner/deeper/x"}));
}

TEST_P(Download, TemporaryFileHeldByAnotherRunIsLeftAlone) {
    server.serve("/f", "ours");
    server.start();
    write_file(at("f.tmp"), "theirs, still being written");
    int fd = ::open(at("f.tmp").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Status st = run({entry(server.url("/f"), at("f"), sha1_of("ours"))});
    ::close(fd);
    ASSERT_TRUE(st) << st.error().debug();
    EXPECT_EQ(read_file(at("f")), "ours");
    EXPECT_EQ(read_file(at("f.tmp")), "theirs, still being written");
    EXPECT_EQ(dir_listing(dir.path()), (std::vector<std::string>{"f", "f.tmp"}));
}

TEST_P(Download, FastSuccessesRaiseTheConcurrencyEveryFifthCompletion) {
    std::vector<DownloadEntry> entries;
    for (int i = 0; i < 30; ++i) {
        std::string path = fmt::format("/f{}", i);
        server.serve(path, fmt::format("content {}", i));
        entries.push_back(entry(server.url(path), at(fmt::format("f{}", i))));
    }
    server.start();
    ASSERT_TRUE(run(std::move(entries)));
    // On a loaded machine a request may wait long enough to be judged beyond what the
    // server serves; the server's own limit is not this test's, and withdrawing such a
    // request must leave the concurrency as it was.
    std::vector<std::string> changes = log.texts(spdlog::level::debug);
    std::erase_if(changes, [](const std::string& t) { return !t.starts_with("New concurrency"); });
    EXPECT_EQ(changes, (std::vector<std::string>{"New concurrency: 5", "New concurrency: 6",
                                                 "New concurrency: 7", "New concurrency: 8",
                                                 "New concurrency: 9", "New concurrency: 10"}));
    EXPECT_EQ(read_file(at("f29")), "content 29");
    EXPECT_EQ(progress->position, 30u);
}

TEST_P(Download, StopRequestEndsTheRunPromptly) {
    net_test::SilentServer silent;
    adaptive_download::Settings s;  // the real limits: only the stop can end it soon
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    Status st = run({entry(silent.url("/a"), at("a")), entry(silent.url("/b"), at("b"))}, s,
                    stop.get_token());
    auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is_cancelled(st.error())) << st.error().debug();
    // Far below the 30 s a response may take, far above the 200 ms before the stop.
    EXPECT_LT(took, 10s);
}

// A failure ends the whole run at once, also the transfers of the other thread, and it is
// the failure that is reported, not the stop it caused there.
TEST_P(Download, AFailureEndsTheTransfersInFlightElsewhere) {
    // Shared with the handlers, which may wake after the test has ended.
    struct Held {
        std::mutex mutex;
        std::condition_variable arrived;
        int count = 0;
        bool released = false;
    };
    auto held = std::make_shared<Held>();
    for (const char* path : {"/a", "/b"})
        server.http().Get(path, [held](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(held->mutex);
            ++held->count;
            held->arrived.notify_all();
            held->arrived.wait_for(lock, 60s, [&] { return held->released; });
            res.set_content("late", "text/plain");
        });
    for (const char* path : {"/c", "/d"})
        server.http().Get(path, [held](const httplib::Request&, httplib::Response& res) {
            // Only once both others are in flight.
            std::unique_lock lock(held->mutex);
            held->arrived.wait_for(lock, 60s, [&] { return held->count >= 2; });
            res.status = 404;
        });
    server.start();
    adaptive_download::Settings s = fast();
    s.response_timeout = 60s;  // only the failure can end the held transfers soon
    const auto started = std::chrono::steady_clock::now();
    // The last entries start first: the two failing ones, then the held ones.
    Status st = run({entry(server.url("/a"), at("a")), entry(server.url("/b"), at("b")),
                     entry(server.url("/c"), at("c")), entry(server.url("/d"), at("d"))},
                    s);
    const auto took = std::chrono::steady_clock::now() - started;
    {
        std::lock_guard lock(held->mutex);
        held->released = true;
    }
    held->arrived.notify_all();
    ASSERT_FALSE(st);
    EXPECT_FALSE(is_cancelled(st.error())) << st.error().debug();
    EXPECT_NE(st.error().display().find("404"), std::string::npos) << st.error().debug();
    EXPECT_LT(took, 30s);
    for (const char* name : {"a", "b", "c", "d"}) EXPECT_FALSE(fs::exists(at(name))) << name;
}

TEST(SlidingWindow, KeepsTheLastTwoSecondsAndAveragesTheSuccesses) {
    using Clock = adaptive_download::Clock;
    Clock::time_point now{};
    SlidingWindow w([&] { return now; });
    EXPECT_EQ(w.add_and_calculate(true, 100), std::make_pair(1.0, 100.0));
    now += 1s;
    EXPECT_EQ(w.add_and_calculate(false, 0), std::make_pair(0.5, 100.0));
    now += 1s;  // the first is exactly 2 s old: it stays
    EXPECT_EQ(w.add_and_calculate(true, 400), std::make_pair(2.0 / 3.0, 250.0));
    now += 1ns;  // now it is older: gone
    EXPECT_EQ(w.add_and_calculate(false, 0), std::make_pair(1.0 / 3.0, 400.0));
    now += 10s;
    EXPECT_EQ(w.add_and_calculate(false, 7), std::make_pair(0.0, 0.0));
    // Huge values do not overflow the sum.
    adaptive_download::u128 big = adaptive_download::u128(1) << 100;
    EXPECT_EQ(w.add_and_calculate(true, big).second, static_cast<double>(big));
}

TEST(SlidingWindow, AnEmptyWindowCountsAsAllSuccess) {
    using Clock = adaptive_download::Clock;
    Clock::time_point now{};
    // The clock moves 2.5 s between the append and the expiry check.
    SlidingWindow w([&] { return now += 2500ms; });
    EXPECT_EQ(w.add_and_calculate(false, 0), std::make_pair(1.0, 0.0));
}

// Feeds completions and gives the concurrency after each evaluation (every fifth).
std::vector<std::size_t> feed(ConcurrencyControl& c, int n, bool success, double ratio,
                              double mean) {
    std::vector<std::size_t> after;
    for (int i = 1; i <= n; ++i) {
        auto v = c.on_completion(success, ratio, mean);
        if (v == ConcurrencyControl::Verdict::GiveUp) {
            after.push_back(0);
            break;
        }
        if (i % 5 == 0) after.push_back(c.concurrency());
    }
    return after;
}

TEST(ConcurrencyControl, AdaptsByTheEvaluatedOutcome) {
    struct Case {
        const char* name;
        bool success;
        double ratio, mean;
        int completions;
        std::vector<std::size_t> expected;  // 0: the run gives up
    } cases[] = {
        {"all retries", false, 0.0, 0.0, 30, {3, 2, 1, 1, 0}},
        {"fast successes", true, 1.0, 10.0, 20, {5, 6, 7, 8}},
        {"ratio of exactly 0.9", true, 0.9, 10.0, 10, {4, 4}},
        {"mean of exactly 2000", true, 1.0, 2000.0, 10, {4, 4}},
        {"slow successes", true, 1.0, 2500.0, 10, {4, 4}},
        {"a success never lowers", true, 0.0, 0.0, 10, {4, 4}},
    };
    for (const Case& c : cases) {
        ConcurrencyControl control;
        EXPECT_EQ(feed(control, c.completions, c.success, c.ratio, c.mean), c.expected) << c.name;
    }

    ConcurrencyControl capped;
    for (int i = 0; i < 5 * 60; ++i) capped.on_completion(true, 1.0, 1.0);
    EXPECT_EQ(capped.concurrency(), 50u);
    feed(capped, 5, false, 0, 0);
    EXPECT_EQ(capped.concurrency(), 37u);
}

TEST(ConcurrencyControl, StrikesAtTheMinimumClearWhenItIsReachedAnew) {
    ConcurrencyControl c;
    feed(c, 15, false, 0, 0);  // 4 -> 3 -> 2 -> 1
    ASSERT_EQ(c.concurrency(), 1u);
    feed(c, 5, false, 0, 0);  // first strike: warned, stays at 1
    EXPECT_EQ(c.concurrency(), 1u);
    EXPECT_EQ(c.timeouts_at_min(), 1u);
    feed(c, 5, true, 1.0, 1.0);  // up to 2
    ASSERT_EQ(c.concurrency(), 2u);
    feed(c, 5, false, 0, 0);  // back down to 1: the strikes are cleared
    EXPECT_EQ(c.timeouts_at_min(), 0u);
    EXPECT_EQ(feed(c, 5, false, 0, 0), (std::vector<std::size_t>{1}));  // a first strike again
    EXPECT_EQ(feed(c, 5, false, 0, 0), (std::vector<std::size_t>{0}));  // the second gives up
}

}  // namespace

TEST_P(Download, StartsLastEntryFirstAndRetriesNext) {
    // Shared with the handlers, which may still wait after a failed test has returned.
    struct Arrivals {
        std::mutex mutex;
        std::condition_variable first_arrived;
        std::vector<std::string> order;
        int e5_calls = 0;
    };
    auto arrivals = std::make_shared<Arrivals>();
    for (int i = 1; i <= 5; ++i) {
        const std::string path = "/e" + std::to_string(i);
        server.http().Get(path, [a = arrivals, path](const httplib::Request&,
                                                     httplib::Response& res) {
            std::unique_lock lock(a->mutex);
            a->order.push_back(path);
            if (path == "/e5" && a->e5_calls++ == 0) {
                res.status = 523;  // a lost connection: retried, and started next
                return;
            }
            if (path == "/e1") a->first_arrived.notify_all();
            if (path == "/e1" || path == "/e5") {
                res.set_content(path, "text/plain");
                return;
            }
            // The others stay in flight until the first entry arrives, which it can only
            // once a slot is free: no clock decides the order. They are answered and
            // hold back their bodies, so that none is taken for a request the server
            // left waiting, which the run would treat apart.
            res.set_content_provider(path.size(), "text/plain",
                                     [a, path](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         std::unique_lock held(a->mutex);
                                         a->first_arrived.wait_for(held, 60s, [&] {
                                             return std::find(a->order.begin(), a->order.end(),
                                                              "/e1") != a->order.end();
                                         });
                                         held.unlock();
                                         sink.write(path.data(), path.size());
                                         return true;
                                     });
        });
    }
    server.start();
    std::vector<DownloadEntry> entries;
    for (int i = 1; i <= 5; ++i)
        entries.push_back(entry(server.url(fmt::format("/e{}", i)), at(fmt::format("e{}", i))));
    // The held bodies may wait long on a loaded machine.
    adaptive_download::Settings s = fast();
    s.chunk_timeout = 60s;
    ASSERT_TRUE(run(std::move(entries), s));
    std::lock_guard lock(arrivals->mutex);
    const std::vector<std::string>& order = arrivals->order;
    // Arrival order among transfers in flight together is the scheduler's (with two
    // threads, one may send its first requests after the other has gone on); what the
    // start order fixes is that the lost entry is tried again at once and that the first
    // entry, started last, comes only after that retry.
    const std::string seen = fmt::format("{}", fmt::join(order, " "));
    ASSERT_EQ(order.size(), 6u) << seen;
    ASSERT_EQ(std::count(order.begin(), order.end(), "/e5"), 2) << seen;
    const auto retry =
        std::find(std::find(order.begin(), order.end(), "/e5") + 1, order.end(), "/e5");
    EXPECT_LT(retry, std::find(order.begin(), order.end(), "/e1")) << seen;
}

TEST_P(Download, RedirectToADeadHostIsALostConnection) {
    const int dead = test_support::closed_port();
    std::atomic<int> hops{0};
    server.http().Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        if (hops++ < 2) {
            res.set_redirect("http://127.0.0.1:" + std::to_string(dead) + "/gone");
            return;
        }
        res.set_redirect("/final");
    });
    server.serve("/final", "arrived");
    server.start();
    ASSERT_TRUE(run({entry(server.url("/moved"), at("moved"), sha1_of("arrived"))}));
    EXPECT_EQ(read_file(at("moved")), "arrived") << "the redirect's own body never lands";
    EXPECT_EQ(hops, 3);
    EXPECT_EQ(log.count(spdlog::level::debug,
                        fmt::format("Timeout downloading {}", server.url("/moved"))),
              2u);

    auto client = http::Client::build();
    ASSERT_TRUE(client);
    hops = 0;
    auto direct = client->get(server.url("/moved"));
    ASSERT_FALSE(direct);
    EXPECT_TRUE(utils::is_connect_error(direct.error())) << direct.error().debug();
}

TEST_P(Download, ErrorPagesAreNeverReadToTheEnd) {
    std::atomic<int> calls{0};
    Gate test_over;
    server.http().Get("/slow404", [&](const httplib::Request&, httplib::Response& res) {
        ++calls;
        res.status = 404;
        // The page never ends while the test runs: a client reading it to the end would wait
        // until its response limit and report a timeout instead of the status.
        res.set_content_provider(
            100, "text/html",
            [wait = test_over.waiter()](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write("<html>...", 9);
                wait();
                return false;
            });
    });
    server.start();
    Status st = run({entry(server.url("/slow404"), at("page"))});
    ASSERT_FALSE(st);
    ASSERT_NE(http::as_http_error(st.error()), nullptr);
    EXPECT_EQ(http::as_http_error(st.error())->status, 404);
    EXPECT_EQ(calls, 1) << "a status error is not retried";
    EXPECT_FALSE(fs::exists(at("page")));
}

TEST_P(Download, PooledSocketsAreNotInheritedByChildProcesses) {
    server.serve("/f", "file");
    server.start();
    ASSERT_TRUE(run({entry(server.url("/f"), at("f"))}));
    // The connection stays pooled; every socket of the process must be close-on-exec.
    std::size_t sockets = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(fd.path(), ec);
        if (ec || !target.string().starts_with("socket:")) continue;
        const int n = std::stoi(fd.path().filename().string());
        const int flags = ::fcntl(n, F_GETFD);
        if (flags < 0) continue;
        // The fake server's own sockets are not the client's; only count those
        // connected to the server's port from our side.
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        if (::getpeername(n, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (ntohs(peer.sin_port) != server.port()) continue;
        ++sockets;
        EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << n;
    }
    EXPECT_GE(sockets, 1u);
}

TEST_P(Download, RunsOnSeveralThreadsAtOnceKeepTheirConnectionsApart) {
    for (int i = 0; i < 40; ++i)
        server.serve("/f" + std::to_string(i),
                     std::string(1000 + i, static_cast<char>('a' + i % 26)));
    server.start();
    std::vector<std::thread> threads;
    std::vector<Status> results(4);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<DownloadEntry> entries;
            for (int i = 0; i < 40; ++i) {
                const std::string body(1000 + i, static_cast<char>('a' + i % 26));
                entries.push_back(entry(server.url("/f" + std::to_string(i)),
                                        at(fmt::format("t{}/f{}", t, i)), sha1_of(body)));
            }
            adaptive_download::Settings s = fast();
            s.shards = GetParam();
            results[t] = adaptive_download::download_files(std::move(entries),
                                                           progress::no_progress_bar(), s);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        ASSERT_TRUE(results[t]) << results[t].error().debug();
        EXPECT_EQ(fs::file_size(at(fmt::format("t{}/f39", t))), 1039u);
    }
}

// ---- Planted files and hostile servers ----------------------------------------------

TEST_P(Download, NothingPlantedAtTheTemporaryNameIsWrittenThroughOrWaitedOn) {
    server.serve("/f", "the real content");
    server.start();
    test_support::TempDir outside;
    struct Case {
        const char* name;
        std::function<void(const fs::path& tmp, const fs::path& victim)> plant;
        fs::file_type planted;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [](const fs::path& tmp, const fs::path& victim) { fs::create_symlink(victim, tmp); },
         fs::file_type::symlink},
        {"hard link",
         [](const fs::path& tmp, const fs::path& victim) { fs::create_hard_link(victim, tmp); },
         fs::file_type::regular},
        {"FIFO",
         [](const fs::path& tmp, const fs::path&) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); },
         fs::file_type::fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir d;
        const fs::path victim = outside.path() / "precious";
        write_file(victim, "someone else's file");
        c.plant(d.path() / "f.tmp", victim);
        for (auto hash : {std::optional<std::string>(sha1_of("something else")),
                          std::optional<std::string>(sha1_of("the real content"))}) {
            Status st = run({entry(server.url("/f"), d.path() / "f", hash)});
            EXPECT_EQ(st.has_value(), hash == sha1_of("the real content"));
            EXPECT_EQ(read_file(victim), "someone else's file");
            EXPECT_EQ(fs::symlink_status(d.path() / "f.tmp").type(), c.planted);
        }
        EXPECT_EQ(read_file(d.path() / "f"), "the real content");
        EXPECT_EQ(dir_listing(d.path()), (std::vector<std::string>{"f", "f.tmp"}));
    }
}

TEST_P(Download, OneEntrysTemporaryNameBeingAnothersTargetNeverMixesThem) {
    const fs::path jar = at("x.jar");
    const fs::path jar_tmp = at("x.jar.tmp");
    // The jar's body waits until the other entry's file is in place, where the
    // jar's temporary file would be.
    server.http().Get("/jar", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(6, "application/octet-stream",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0) {
                                         sink.write("jar", 3);
                                         return true;
                                     }
                                     for (int i = 0; i < 200; ++i) {
                                         std::ifstream in(jar_tmp, std::ios::binary);
                                         std::string now((std::istreambuf_iterator<char>(in)),
                                                         std::istreambuf_iterator<char>());
                                         if (now == "other") break;
                                         std::this_thread::sleep_for(10ms);
                                     }
                                     sink.write("jar", 3);
                                     return true;
                                 });
    });
    server.serve("/other", "other");
    server.start();
    adaptive_download::Settings s;  // the real limits: the jar's body pauses on purpose
    Status st = run(
        {entry(server.url("/jar"), jar, sha1_of("jarjar")), entry(server.url("/other"), jar_tmp)},
        s);
    ASSERT_TRUE(st) << st.error().debug();
    EXPECT_EQ(read_file(jar), "jarjar");
    EXPECT_EQ(read_file(jar_tmp), "other");
    EXPECT_EQ(dir_listing(dir.path()), (std::vector<std::string>{"x.jar", "x.jar.tmp"}));
}

// The same clash for an entry that is retried: its second attempt writes a one-off
// name too, after the other entry's file has taken the usual one.
TEST_P(Download, ARetriedEntryKeepsClearOfAnotherEntrysTarget) {
    const fs::path jar = at("x.jar");
    const fs::path jar_tmp = at("x.jar.tmp");
    std::atomic<int> jar_requests{0};
    server.http().Get("/jar", [&](const httplib::Request&, httplib::Response& res) {
        if (jar_requests++ > 0) {
            res.set_content("jarjar", "application/octet-stream");
            return;
        }
        // The first answer, a connection failure to retry, waits until the other
        // file stands where the jar's temporary file would.
        for (int i = 0; i < 2000; ++i) {
            std::ifstream in(jar_tmp, std::ios::binary);
            const std::string now((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
            if (now == "other") break;
            std::this_thread::sleep_for(10ms);
        }
        res.status = 523;
    });
    server.serve("/other", "other");
    server.start();
    Status st = run(
        {entry(server.url("/jar"), jar, sha1_of("jarjar")), entry(server.url("/other"), jar_tmp)});
    ASSERT_TRUE(st) << st.error().debug();
    EXPECT_EQ(jar_requests, 2);
    EXPECT_EQ(read_file(jar), "jarjar");
    EXPECT_EQ(read_file(jar_tmp), "other");
    EXPECT_EQ(dir_listing(dir.path()), (std::vector<std::string>{"x.jar", "x.jar.tmp"}));
}

TEST_P(Download, ATricklingServerIsAStallThatIsRetried) {
    std::atomic<int> requests{0};
    server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        if (++requests > 1) {
            res.set_content(std::string(200, 'b'), "application/octet-stream");
            return;
        }
        // One byte every 50 ms: never a gap the chunk limit sees.
        res.set_content_provider(200, "application/octet-stream",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(50ms);
                                     return sink.write("a", 1);
                                 });
    });
    server.start();
    adaptive_download::Settings s = fast();
    s.min_bytes_per_second = 1000;
    s.rate_window = 1s;
    Status st = run({entry(server.url("/slow"), at("f"), sha1_of(std::string(200, 'b')))}, s);
    ASSERT_TRUE(st) << st.error().debug();
    EXPECT_EQ(read_file(at("f")), std::string(200, 'b'));
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(log.count(spdlog::level::debug, "Timeout downloading " + server.url("/slow")), 1u);
}

TEST_P(Download, ABodyPastTheKnownSizeIsCutOffAndFailedFilesLeaveNoTemporaryFile) {
    constexpr std::size_t BIG = 4u << 20;
    server.serve("/big", std::string(BIG, 'x'));
    server.serve("/short", "short");
    std::atomic<std::size_t> endless_sent{0};
    server.http().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t, httplib::DataSink& sink) {
                                             const std::string block(64 * 1024, 'y');
                                             endless_sent += block.size();
                                             return sink.write(block.data(), block.size());
                                         });
    });
    server.start();
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::uint64_t> size;
        std::optional<std::string> hash;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"announced length past the size", "/big", 1000, std::nullopt,
         fmt::format("Size mismatch for \"{}\": expected 1000 bytes, received more",
                     at("f").string())},
        {"endless body past the size", "/endless", 100000, std::nullopt,
         fmt::format("Size mismatch for \"{}\": expected 100000 bytes, received more",
                     at("f").string())},
        {"body shorter than the size", "/short", 100, std::nullopt,
         fmt::format("Size mismatch for \"{}\": expected 100 bytes, received 5", at("f").string())},
        {"wrong digest of a large body", "/big", std::nullopt, sha1_of("genuine"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(at("f"), "old and good");
        DownloadEntry e = entry(server.url(c.path), at("f"), c.hash);
        e.size = c.size;
        Status st = run({e});
        ASSERT_FALSE(st);
        if (!c.text.empty()) {
            EXPECT_EQ(st.error().display(), c.text);
        }
        EXPECT_FALSE(adaptive_download::is_timeout_error(st.error()));
        EXPECT_EQ(read_file(at("f")), "old and good");
        EXPECT_EQ(dir_listing(dir.path()), (std::vector<std::string>{"f"}));
    }
    EXPECT_LT(endless_sent.load(), 64u << 20);
    // With the right size the file arrives as before.
    DownloadEntry ok = entry(server.url("/short"), at("f"), sha1_of("short"));
    ok.size = 5;
    ASSERT_TRUE(run({ok}));
    EXPECT_EQ(read_file(at("f")), "short");
}

TEST_P(Download, OnlyA200AnswerIsAFile) {
    server.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        if (res.status != 204 && res.status != 304) res.set_content("error page", "text/html");
    });
    server.start();
    std::size_t requests = 0;
    for (int status : {204, 206, 300, 302, 304}) {
        SCOPED_TRACE(status);
        write_file(at("f"), "old and good");
        const std::string url = server.url(fmt::format("/status/{}", status));
        Status st = run({entry(url, at("f"))});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().display(),
                  fmt::format("Unexpected HTTP status {} for url ({}): no file in the answer",
                              status, url));
        EXPECT_FALSE(utils::is_connect_error(st.error()));
        EXPECT_EQ(server.requests(), ++requests) << "not retried";
        EXPECT_EQ(read_file(at("f")), "old and good");
        EXPECT_EQ(dir_listing(dir.path()), (std::vector<std::string>{"f"}));
    }
}

// Bodies are gathered into reused buffers on their way to the disk: sizes on either side of
// a buffer's edge, many more files than run at once, each of its own bytes, must all land
// whole, with nothing of one file in another.
TEST_P(Download, ManyBodiesAcrossBufferEdgesLandWholeAndUnmixed) {
    constexpr std::size_t K = 1024;
    const std::size_t sizes[] = {0,           1,           4095,         128 * K - 1, 128 * K,
                                 128 * K + 1, 256 * K + 3, 1024 * K + 7, 3,           64 * K,
                                 64 * K - 1,  64 * K + 1,  192 * K + 5};
    std::vector<std::string> bodies;
    std::vector<DownloadEntry> entries;
    for (std::size_t i = 0; i < 120; ++i) {
        std::string body(sizes[i % std::size(sizes)], '\0');
        for (std::size_t j = 0; j < body.size(); ++j)
            body[j] = static_cast<char>('a' + (i * 7 + j / 1000) % 26);
        const std::string path = fmt::format("/f{}", i);
        server.serve(path, body);
        entries.push_back(entry(server.url(path), at(fmt::format("d{}/f{}", i % 3, i)),
                                sha1_of(body), HashAlgo::sha1));
        bodies.push_back(std::move(body));
    }
    server.start();
    ASSERT_TRUE(run(entries));
    for (std::size_t i = 0; i < bodies.size(); ++i)
        ASSERT_EQ(read_file(at(fmt::format("d{}/f{}", i % 3, i))), bodies[i]) << "file " << i;
    EXPECT_EQ(progress->position, bodies.size());
}

// One file that fails among many small ones handed on together: the run ends with its
// failure, its target keeps what it had, and no temporary file stays anywhere.
TEST_P(Download, AFailingFileAmongManySmallOnesLeavesTheOthersWhole) {
    std::vector<DownloadEntry> entries;
    for (std::size_t i = 0; i < 40; ++i) {
        const std::string body = fmt::format("small body {}", i);
        const std::string path = fmt::format("/s{}", i);
        server.serve(path, body);
        entries.push_back(entry(server.url(path), at(fmt::format("s{}", i)),
                                i == 20 ? sha1_of("genuine") : sha1_of(body)));
    }
    server.start();
    write_file(at("s20"), "old and good");
    Status st = run(entries);
    ASSERT_FALSE(st);
    const auto* m = st.error().get_if<adaptive_download::HashMismatch>();
    ASSERT_NE(m, nullptr) << st.error().debug();
    EXPECT_EQ(m->computed, sha1_of("small body 20"));
    EXPECT_EQ(read_file(at("s20")), "old and good");
    for (const std::string& name : dir_listing(dir.path())) {
        EXPECT_FALSE(name.ends_with(".tmp")) << name;
        if (name != "s20") {
            EXPECT_EQ(read_file(at(name)), "small body " + name.substr(1));
        }
    }
}

// ---- Servers that serve a few connections at once ------------------------------------

namespace {

struct TcpSocket {
    int local_port;
    int remote_port;
    int state;  // as the kernel numbers it
};
constexpr int SOCKET_ESTABLISHED = 0x01;
constexpr int SOCKET_CLOSE_WAIT = 0x08;

// This process's IPv4 TCP sockets (the fake server's among them).
std::vector<TcpSocket> own_tcp_sockets() {
    std::set<std::string> inodes;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<TcpSocket> out;
    std::ifstream in("/proc/self/net/tcp");
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (!inodes.contains(inode)) continue;
        auto port = [](const std::string& address) {
            return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
        };
        out.push_back({port(local), port(remote), std::stoi(state, nullptr, 16)});
    }
    return out;
}

std::size_t count_sockets(int port, bool server_side, int state) {
    std::size_t n = 0;
    for (const TcpSocket& s : own_tcp_sockets())
        if ((server_side ? s.local_port : s.remote_port) == port && s.state == state) ++n;
    return n;
}

// Waits, with a cap that only ends a broken test, until `done` holds.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A thread-per-connection server of a few workers: a connection beyond them is accepted
// and then waits until a served one has been idle for the keep-alive time.
void serve_with_few_workers(FakeServer& server, int workers, int keep_alive_seconds) {
    server.http().new_task_queue = [workers] {
        return new httplib::ThreadPool(static_cast<std::size_t>(workers));
    };
    server.http().set_keep_alive_max_count(1000000);
    server.http().set_keep_alive_timeout(keep_alive_seconds);
}

// What a server of a few workers saw of a run.
struct WorkersSeen {
    std::size_t opened = 0;        // connections accepted
    std::size_t waited = 0;        // ... that found no free worker
    std::size_t most_served = 0;   // connections that got an answer, at once
    std::size_t served_later = 0;  // connections that answered requests after the mark
};

// A thread-per-connection server's workers: one connection each, taken in turn. Of its
// threads, only `serving` take connections until the mark, a number of answered
// requests; all of them after it. A connection that finds no free worker waits,
// accepted and unanswered.
class FewWorkers {
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        std::size_t serving = 0;
        std::size_t busy = 0;
        std::size_t answered_now = 0;  // connections with an answer, held by a worker
        std::size_t threads = 0;
        std::size_t mark = 0;  // requests to answer before the mark
        bool marked = false;
        std::set<int> later;  // the client's ports of connections answered after the mark
        bool stopping = false;
        WorkersSeen seen;
    };
    // The connection the calling worker holds got an answer.
    static thread_local bool answered_;

    class Queue final : public httplib::TaskQueue {
      public:
        Queue(std::shared_ptr<State> state, std::size_t threads) : state_(std::move(state)) {
            for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        }
        void enqueue(std::function<void()> fn) override {
            {
                std::lock_guard lock(state_->mutex);
                ++state_->seen.opened;
                if (state_->busy + state_->jobs.size() >= state_->serving) ++state_->seen.waited;
                state_->jobs.push_back(std::move(fn));
            }
            state_->cv.notify_all();
        }
        void shutdown() override {
            {
                std::lock_guard lock(state_->mutex);
                state_->stopping = true;
            }
            state_->cv.notify_all();
            for (std::thread& t : threads_) t.join();
        }

      private:
        void work() {
            State& st = *state_;
            std::unique_lock lock(st.mutex);
            for (;;) {
                // Connections still queued at the end are taken by any thread.
                st.cv.wait(lock, [&] {
                    return st.stopping || (!st.jobs.empty() && st.busy < st.serving);
                });
                if (st.jobs.empty()) return;
                std::function<void()> fn = std::move(st.jobs.front());
                st.jobs.pop_front();
                ++st.busy;
                lock.unlock();
                answered_ = false;
                fn();
                lock.lock();
                --st.busy;
                if (answered_) --st.answered_now;
                st.cv.notify_all();
            }
        }
        std::shared_ptr<State> state_;
        std::vector<std::thread> threads_;
    };

  public:
    // Installs the workers on `server`; the mark is after `mark` answered requests.
    FewWorkers(FakeServer& server, std::size_t serving, std::size_t threads, std::size_t mark,
               int keep_alive_seconds = 3) {
        state_->serving = serving;
        state_->threads = threads;
        state_->mark = mark;
        server.http().new_task_queue = [state = state_, threads] {
            return new Queue(state, threads);
        };
        server.http().set_keep_alive_max_count(1000000);
        server.http().set_keep_alive_timeout(keep_alive_seconds);
    }

    // To be called by the handler of every request; it may outlive this object.
    std::function<void(const httplib::Request&)> counter() const {
        return [state = state_](const httplib::Request& req) { answered(*state, req); };
    }

    WorkersSeen seen() const {
        std::lock_guard lock(state_->mutex);
        return state_->seen;
    }

  private:
    static void answered(State& st, const httplib::Request& req) {
        std::lock_guard lock(st.mutex);
        if (!answered_) {
            answered_ = true;
            ++st.answered_now;
            st.seen.most_served = std::max(st.seen.most_served, st.answered_now);
        }
        if (st.marked) {
            st.later.insert(req.remote_port);
            st.seen.served_later = st.later.size();
        } else if (--st.mark == 0) {
            st.serving = st.threads;
            st.marked = true;
            st.cv.notify_all();
        }
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};
thread_local bool FewWorkers::answered_ = false;

// `files` tiny files served through `workers`, fetched with a watchdog: a run that
// does not end in two minutes is stopped and fails, where a few seconds are enough.
Status fetch_through(FakeServer& server, FewWorkers& workers, const fs::path& dir, int files,
                     unsigned shards, adaptive_download::Settings s = fast()) {
    auto bodies = std::make_shared<std::map<std::string, std::string>>();
    std::vector<DownloadEntry> entries;
    for (int i = 0; i < files; ++i) {
        const std::string path = fmt::format("/f{}", i);
        (*bodies)[path] = fmt::format("tiny {}", i);
        entries.push_back(entry(server.url(path), dir / fmt::format("f{}", i)));
    }
    server.http().Get(R"(/f\d+)", [bodies, count = workers.counter()](const httplib::Request& req,
                                                                      httplib::Response& res) {
        count(req);
        res.set_content(bodies->at(req.path), "application/octet-stream");
    });
    server.start();
    s.shards = shards;
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 120s, [&] { return ended; })) stop.request_stop();
    });
    Status st = adaptive_download::download_files(std::move(entries), nullptr, s, stop.get_token());
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    cv.notify_all();
    watchdog.join();
    for (int i = 0; i < files && st; ++i)
        EXPECT_EQ(read_file(dir / fmt::format("f{}", i)), fmt::format("tiny {}", i));
    return st;
}

}  // namespace

// Without a limit of its own the run would grow its connections past the workers, each
// connection beyond them waiting for a keep-alive to run out; with one learned too low
// it would leave workers idle.
TEST_P(Download, AServerOfAFewWorkersGetsNoMoreConnectionsThanItServes) {
    constexpr std::size_t WORKERS = 8;
    FewWorkers workers(server, WORKERS, WORKERS, 200, 5);
    Status st = fetch_through(server, workers, dir.path(), 400, GetParam());
    ASSERT_TRUE(st) << st.error().debug();
    const WorkersSeen seen = workers.seen();
    const std::string saw =
        fmt::format("opened {}, waited {}, most served {}, later {}", seen.opened, seen.waited,
                    seen.most_served, seen.served_later);
    EXPECT_EQ(seen.most_served, WORKERS) << saw;
    // Every worker still had work in the second half.
    EXPECT_GE(seen.served_later, WORKERS) << saw;
    // Beyond the workers: a few in the first burst, and one now and then that tries
    // whether the server serves one more.
    EXPECT_LE(seen.waited, 12u) << saw;
    EXPECT_LE(seen.opened, WORKERS + 12) << saw;
}

// A limit learned while the server was short of workers rises again once it has more.
TEST_P(Download, ALimitLearnedLowRisesWhenTheServerServesMore) {
    FewWorkers workers(server, 2, 8, 60);
    Status st = fetch_through(server, workers, dir.path(), 500, GetParam());
    ASSERT_TRUE(st) << st.error().debug();
    // Two at first; most of the eight once they are there (the run's concurrency may
    // not have grown to all of them).
    EXPECT_GE(workers.seen().served_later, 6u);
}

// The last requests wait on connections that the one worker never takes, for it keeps
// the run's idle connection open for minutes: no answer comes in meanwhile, and the run
// must still see that they wait behind its own idle connection, or it ends only with the
// watchdog. Closing that connection frees the worker.
TEST_P(Download, RequestsLeftWaitingBehindTheRunsIdleConnectionsAreServed) {
    FewWorkers workers(server, 1, 1, 1000000, 300);
    adaptive_download::Settings s = fast();
    s.response_timeout = 600s;
    // The run starts all four at once: one is served, and the others wait on.
    Status st = fetch_through(server, workers, dir.path(), 4, GetParam(), s);
    // The server's worker waits for our pooled connection until it closes.
    http::close_idle_connections();
    ASSERT_TRUE(st) << st.error().debug();
    const WorkersSeen seen = workers.seen();
    EXPECT_EQ(seen.most_served, 1u);
    EXPECT_LE(seen.opened, 8u) << "waited " << seen.waited;
}

// Idle connections stay pooled for later runs, but one that its server closes is closed
// on this side at once, not left half closed until the next request.
TEST_P(Download, ConnectionsTheServerClosesAreNotLeftHalfClosed) {
    serve_with_few_workers(server, 16, 1);
    test_support::BodyTable table;
    table.attach(server);
    std::vector<DownloadEntry> entries;
    for (int i = 0; i < 40; ++i) {
        const std::string path = fmt::format("/f{}", i);
        table.put(path, fmt::format("tiny {}", i));
        entries.push_back(entry(server.url(path), at(fmt::format("f{}", i))));
    }
    server.start();
    ASSERT_TRUE(run(std::move(entries)));
    EXPECT_GE(count_sockets(server.port(), false, SOCKET_ESTABLISHED), 1u) << "nothing pooled";
    // The server closes its side once the keep-alive time has passed ...
    ASSERT_TRUE(
        eventually([&] { return count_sockets(server.port(), true, SOCKET_ESTABLISHED) == 0; }));
    // ... and ours follows.
    EXPECT_TRUE(eventually([&] {
        return count_sockets(server.port(), false, SOCKET_CLOSE_WAIT) == 0;
    })) << count_sockets(server.port(), false, SOCKET_CLOSE_WAIT)
        << " sockets in CLOSE-WAIT";
}
