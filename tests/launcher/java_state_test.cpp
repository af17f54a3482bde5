/*
 * Exercises the Java lookup and download of java_state, both called directly and run as background
 * tasks on a thread pool. Fake java scripts below a temporary home stand in for installed
 * runtimes, and a local HTTP server answers the package queries and serves the archives. The
 * fixture points PATH at a directory of its own, so a runtime of the host cannot be picked up
 * along it. Task tests synchronise through MessageBar's finish count or the GUI waker, and join
 * the pool before their last checks, so that a late callback or a leftover file would still be
 * noticed.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "launcher/app/java_state.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_java.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using launcher::app::java_state::JavaStatus;
using launcher::lang::LangMessage;
using test_support::read_file;
using test_support::write_fake_java;
namespace java_state = launcher::app::java_state;

namespace {

// Progress bar that records what a download reports. Tasks call it from pool threads while the
// test thread waits and reads, so both recorded values are touched only under the mutex.
class MessageBar final : public shared::progress::ProgressBar<LangMessage> {
  public:
    void set_message(LangMessage m) override {
        std::lock_guard lock(mutex_);
        // Only the kind is stored; a message's argument cannot be checked through this bar.
        messages_.push_back(m.kind());
    }
    // Lengths, increments and units are dropped, as the tests look at messages and finishes alone.
    void set_length(std::uint64_t) override {}
    void inc(std::uint64_t) override {}
    void finish() override {
        std::lock_guard lock(mutex_);
        // The count is raised under the mutex before the waiters are woken, so a waiter that
        // rechecks its condition sees the new value.
        ++finishes_;
        finished_.notify_all();
    }
    void set_unit(shared::progress::ProgressUnit) override {}
    // Waits until the bar was finished `n` times; only a hung task reaches the limit.
    bool wait_finishes(int n) {
        std::unique_lock lock(mutex_);
        // The condition is tested before sleeping, so a finish that came before the call is not
        // missed. It also holds for more than `n` finishes, which is why tests that need an exact
        // number compare finishes() afterwards. On a timeout the result is false.
        return finished_.wait_for(lock, std::chrono::seconds(60), [&] { return finishes_ >= n; });
    }
    int finishes() {
        std::lock_guard lock(mutex_);
        return finishes_;
    }
    std::vector<LangMessage::Kind> messages() {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, which stays valid while a task adds more messages.
        return messages_;
    }

  private:
    std::condition_variable finished_;
    int finishes_ = 0;
    std::mutex mutex_;
    std::vector<LangMessage::Kind> messages_;
};

using test_support::file_lines;

// Gives each test an empty launcher area and its own PATH. PATH belongs to the whole process, so
// it is saved in SetUp and put back in TearDown.
class JavaStateTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        // Copied into a string at once, because the setenv below may invalidate the pointer getenv
        // returned. An unset PATH leaves the optional empty.
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        // No java along PATH but the ones a test puts there.
        fs::create_directories(home() / "pathbin");
        ::setenv("PATH", (home() / "pathbin").c_str(), 1);
    }
    void TearDown() override {
        // PATH is put back before the base tears down the home that the temporary value points
        // into.
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        TempHome::TearDown();
    }
    fs::path java_dir() const { return home() / "launcher" / "java"; }
    // Handed to the fake runtimes, which note here that they were run; reading it shows which
    // candidates were probed.
    fs::path log() const { return home() / "probes.log"; }
    std::vector<shared::java::SearchRoot> table() const {
        // One search root whose entries hold their runtime under "Contents/Home": the entry
        // "a.jdk" leads to jvms/a.jdk/Contents/Home/bin/java.
        return {{home() / "jvms", "Contents/Home", ""}};
    }

  private:
    std::optional<std::string> old_path_;
};

}  // namespace

TEST_F(JavaStateTest, StoredPathThatFitsIsKeptWithoutSearching) {
    // Both runtimes satisfy "17", so the result depends on the stored path being tried first and
    // not on the version.
    write_fake_java(home() / "picked" / "java", "17.0.3", log());
    write_fake_java(home() / "jvms" / "a.jdk" / "Contents/Home/bin/java", "17.0.9", log());
    // Given as the user picked it, with a "." in it: kept exactly so.
    const std::string stored = (home() / "picked" / "." / "java").string();
    auto r = java_state::check_java("17", java_dir(), stored, {}, table());
    EXPECT_EQ(r.java_path, stored);
    // A single line means that the runtime in the search root was never started, and that the
    // stored one was run under its unnormalised path.
    EXPECT_EQ(file_lines(log()), (std::vector<std::string>{stored}));
}

TEST_F(JavaStateTest, StoredPathThatNoLongerFitsLeadsToTheSearch) {
    // Version 11.0.2 exists and runs but does not satisfy "17", so the lookup has to go on to the
    // search root.
    write_fake_java(home() / "picked" / "java", "11.0.2", log());
    write_fake_java(home() / "jvms" / "a.jdk" / "Contents/Home/bin/java", "17.0.9", log());
    auto r = java_state::check_java("17", java_dir(), (home() / "picked" / "java").string(), {},
                                    table());
    EXPECT_EQ(r.java_path, (home() / "jvms" / "a.jdk" / "Contents/Home/bin/java").string());

    // Nothing here satisfies "21". The stored path is missing as well, and it must not come back
    // as the answer merely because it was stored.
    auto gone =
        java_state::check_java("21", java_dir(), (home() / "missing").string(), {}, table());
    EXPECT_FALSE(gone.java_path.has_value());
    auto none = java_state::check_java("21", java_dir(), std::nullopt, {}, table());
    EXPECT_FALSE(none.java_path.has_value());
}

// Takes download_java through its statuses one after another. The log capture is shared by the
// steps, so the record counts are running totals: 0 after the install, 1 after the failed query,
// and still 1 after the lost connection and the stop.
TEST_F(JavaStateTest, DownloadStatuses) {
    test_support::FakeServer server;
    const std::string top = "zulu21.30.15-ca-jre21.0.1-macosx_x64";
    // The script prints its version text to stderr and needs mode 0755 to be runnable. It sits
    // below a top directory in the archive, while the installed path checked later has "21" in
    // that place.
    test_support::write_archive(
        home() / "rt.tar.gz", shared::archive::Format::TarGz,
        {test_support::ArchiveItem::file(
            top + "/bin/java",
            "#!/bin/sh\nprintf '%s' '" + test_support::java_version_text("21.0.1") + "' >&2\n",
            0755)});
    server.serve("/zulu/" + top + ".tar.gz", read_file(home() / "rt.tar.gz"));
    server.http().Get(
        "/metadata/v1/zulu/packages/", [&](const httplib::Request& req, httplib::Response& res) {
            const bool tar = req.get_param_value("archive_type") == "tar.gz";
            const bool known = req.get_param_value("java_version") == "21";
            // An entry is returned only for tar.gz and version 21; any other query gets an empty
            // list. That is how the request for "8" reaches the no-versions error with a server
            // that is up.
            res.set_content(tar && known ? fmt::format(R"([{{"download_url":"{}"}}])",
                                                       server.url("/zulu/" + top + ".tar.gz"))
                                         : "[]",
                            "application/json");
        });
    server.start();
    net_test::LogCapture capture("launcher::app::java_state");
    const shared::java::DownloadOptions options{server.url(), shared::java::PROBE_TIME_LIMIT};

    auto bar = std::make_shared<MessageBar>();
    // The empty stop token can never request a stop.
    auto ok = java_state::download_java("21", java_dir(), bar, {}, options);
    EXPECT_EQ(ok.status, JavaStatus::Installed);
    ASSERT_TRUE(ok.java_installation.has_value());
    EXPECT_EQ(ok.java_installation->path, java_dir() / "21" / "bin" / "java");
    EXPECT_EQ(ok.java_installation->version, "21.0.1");
    // Read before the next steps reuse the same bar, which would add their own messages.
    EXPECT_EQ(bar->messages(),
              (std::vector<LangMessage::Kind>{LangMessage::Kind::DownloadingJava}));
    EXPECT_TRUE(capture.records().empty());

    auto missing = java_state::download_java("8", java_dir(), bar, {}, options);
    EXPECT_EQ(missing.status, JavaStatus::DownloadError);
    EXPECT_FALSE(missing.java_installation.has_value());
    const auto errors = capture.texts(spdlog::level::err);
    // Must be fatal: errors[0] below is not valid on an empty list.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error downloading Java:\n")) << errors[0];
    EXPECT_NE(errors[0].find("NoJavaVersionsAvailable"), std::string::npos) << errors[0];

    // Nothing listens on this port, so the connection itself fails, unlike the step above where
    // the server answered.
    const shared::java::DownloadOptions dead{
        fmt::format("http://127.0.0.1:{}", test_support::closed_port()),
        shared::java::PROBE_TIME_LIMIT};
    auto offline = java_state::download_java("21", java_dir(), bar, {}, dead);
    EXPECT_EQ(offline.status, JavaStatus::NoConnection);
    // Counts records of every level, so a mere warning would be noticed too.
    EXPECT_EQ(capture.records().size(), 1u) << "no connection is not logged";

    std::stop_source stop;
    // Requested before the call, so the outcome does not depend on timing.
    stop.request_stop();
    auto stopped = java_state::download_java("21", java_dir(), bar, stop.get_token(), options);
    // The status describes this attempt, not the disk: the runtime for "21" installed in the first
    // step is still NotInstalled here.
    EXPECT_EQ(stopped.status, JavaStatus::NotInstalled);
    EXPECT_EQ(capture.records().size(), 1u) << "a stop is not logged";
    server.stop();
}

// The panel's road: the same statuses reached through the background task, whose end
// finishes the bar once, and a cancelled download that gives no result at all.
TEST_F(JavaStateTest, DownloadTaskStatusesAndCancel) {
    test_support::FakeServer server;
    const std::string top = "zulu17.44.53-ca-jre17.0.8-macosx_x64";
    test_support::write_archive(
        home() / "rt.tar.gz", shared::archive::Format::TarGz,
        {test_support::ArchiveItem::file(
            top + "/bin/java",
            "#!/bin/sh\nprintf '%s' '" + test_support::java_version_text("17.0.8") + "' >&2\n",
            0755)});
    const std::string archive = read_file(home() / "rt.tar.gz");
    // Guards `held` and `release`, which the server's handler and the test thread share. `held`
    // says the archive request has arrived, `release` lets the handler answer it.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool held = false, release = false;
    server.http().Get("/zulu/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] == "held.tar.gz") {
            std::unique_lock lock(gate_mutex);
            held = true;
            gate.notify_all();
            // Waiting gives up the mutex, so the test thread can read `held` and later set
            // `release`. The time limit keeps a failed test from blocking the server for good.
            gate.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
        }
        res.set_content(archive, "application/gzip");
    });
    server.http().Get(
        "/metadata/v1/zulu/packages/", [&](const httplib::Request& req, httplib::Response& res) {
            const std::string v = req.get_param_value("java_version");
            const bool tar = req.get_param_value("archive_type") == "tar.gz";
            // Version 17 leads to an archive served at once and 18 to the one that is held back.
            // For any other version the file name is unused, because the answer is an empty list.
            const std::string file = v == "17" ? top + ".tar.gz" : "held.tar.gz";
            res.set_content(
                tar && (v == "17" || v == "18")
                    ? fmt::format(R"([{{"download_url":"{}"}}])", server.url("/zulu/" + file))
                    : "[]",
                "application/json");
        });
    server.start();
    net_test::LogCapture capture("launcher::app::java_state");
    const shared::java::DownloadOptions options{server.url(), shared::java::PROBE_TIME_LIMIT};
    boost::asio::thread_pool pool(2);

    struct Case {
        std::string major;
        shared::java::DownloadOptions options;
        JavaStatus status;
        // Total of error records once the case is done, not the number it adds. The third case
        // expects 1 because the second one already logged it, so the order of the cases matters.
        std::size_t error_records;
    };
    const shared::java::DownloadOptions dead{
        fmt::format("http://127.0.0.1:{}", test_support::closed_port()),
        shared::java::PROBE_TIME_LIMIT};
    const std::vector<Case> cases = {
        {"17", options, JavaStatus::Installed, 0},
        {"8", options, JavaStatus::DownloadError, 1},
        {"17", dead, JavaStatus::NoConnection, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.major + " " + c.options.api_base);
        auto bar = std::make_shared<MessageBar>();
        auto task = java_state::start_download_java(pool.get_executor(), c.major, java_dir(), bar,
                                                    c.options);
        // The download finishes the bar itself once the body is complete; the task's
        // end finishes it once more.
        const int finishes = c.status == JavaStatus::Installed ? 2 : 1;
        // An install has to wait for the second finish: after the first, the download is complete
        // but the task may not have its result yet, and the next check would fail.
        ASSERT_TRUE(bar->wait_finishes(finishes));
        ASSERT_TRUE(task.has_result());
        auto outcome = std::move(task).take_result();
        // Tells a task that ran to its end from a cancelled one; finished() is read only after
        // this.
        ASSERT_TRUE(outcome.is_finished());
        EXPECT_EQ(outcome.finished()->status, c.status);
        EXPECT_EQ(outcome.finished()->java_installation.has_value(),
                  c.status == JavaStatus::Installed);
        // The wait above accepts extra finishes, so the exact number is checked here.
        EXPECT_EQ(bar->finishes(), finishes);
        EXPECT_EQ(capture.texts(spdlog::level::err).size(), c.error_records);
    }
    // Also shows that the later attempt at 17 without a connection left the installed runtime
    // alone.
    EXPECT_TRUE(fs::exists(java_dir() / "17" / "bin" / "java"));

    // A new bar, so its count starts at zero. The optional lets the test destroy the task at a
    // chosen moment.
    auto bar = std::make_shared<MessageBar>();
    std::optional<launcher::app::BackgroundTask<java_state::JavaDownloadResult>> field =
        java_state::start_download_java(pool.get_executor(), "18", java_dir(), bar, options);
    {
        std::unique_lock lock(gate_mutex);
        // Waits until the archive request is inside the handler, so the cancel falls in the middle
        // of a download and not before it.
        ASSERT_TRUE(gate.wait_for(lock, std::chrono::seconds(60), [&] { return held; }));
    }
    field.reset();  // the panel drops the task
    // `release` is still false here, so the bar finishes while the server is holding its answer:
    // the cancel does not wait for the transfer.
    ASSERT_TRUE(bar->wait_finishes(1));
    {
        std::lock_guard lock(gate_mutex);
        // Lets the handler return now; otherwise it would sit out its 60 seconds.
        release = true;
    }
    gate.notify_all();
    // After the join no task can touch the bar or the disk, so the checks below see the final
    // state.
    pool.join();
    EXPECT_EQ(bar->finishes(), 1);
    EXPECT_FALSE(fs::exists(java_dir() / "18"));
    EXPECT_EQ(capture.texts(spdlog::level::err).size(), 1u) << "a cancel is not logged";
    EXPECT_TRUE(fs::exists(java_dir() / "17" / "bin" / "java")) << "other runtimes stay";
    server.stop();
}

// Runs the lookup as a task and waits for the GUI wake-up instead of a progress bar.
TEST_F(JavaStateTest, CheckTaskFindsTheRuntimeAndCallsBackOnce) {
    write_fake_java(home() / "jvms" / "a.jdk" / "Contents/Home/bin/java", "17.0.9", log());
    boost::asio::thread_pool pool(1);
    std::atomic<int> calls = 0;
    std::promise<void> called;
    auto gui = std::make_shared<launcher::app::GuiContext>();
    // Set before the task starts, since a quick lookup could otherwise end before there is
    // anything to call.
    gui->set_waker([&] {
        // A promise can be set only once and throws the second time. The counter lets the first
        // call through and still records further ones.
        if (calls.fetch_add(1) == 0) called.set_value();
    });
    auto task = java_state::start_check_java(pool.get_executor(), gui, "17", java_dir(),
                                             std::nullopt, table());
    // The wake-up must come after the result is in place, as the result is taken right away.
    ASSERT_EQ(called.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto outcome = std::move(task).take_result();
    ASSERT_TRUE(outcome.is_finished());
    EXPECT_EQ(outcome.finished()->java_path,
              (home() / "jvms" / "a.jdk" / "Contents/Home/bin/java").string());
    // Joining before the count is read gives a wrong second call the time to show up.
    pool.join();
    EXPECT_EQ(calls.load(), 1);
}
