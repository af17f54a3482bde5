// One cancellation error for every stoppable operation, told apart by its type.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/base/cancel.hpp"
#include "shared/http/http.hpp"
#include "shared/runtime/runtime.hpp"
#include "shared/runtime/task_runner.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

using namespace shared;

namespace {

// The token shares the stop state with its source, so the request stays visible after the local
// source is gone.
std::stop_token stopped() {
    std::stop_source s;
    s.request_stop();
    return s.get_token();
}

// Non-fatal on purpose: ASSERT_FALSE cannot be used in a function that returns a value. An
// unexpected success yields a plain message, which does not count as cancelled.
Error error_of(Status st) {
    EXPECT_FALSE(st);
    return st ? Error::message("no error") : std::move(st).error();
}

}  // namespace

TEST(IsCancelled, ByTypeForEveryStoppableOperationAndNothingElse) {
    test_support::TempDir dir;
    net_test::SilentServer silent;
    test_support::FakeServer server;
    // The handler is registered before the server starts, so no request can arrive ahead of it.
    server.http().Get("/missing-status", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("gone", "text/plain");
    });
    server.start();
    http::Client client = *http::Client::build();

    struct Case {
        const char* name;
        std::function<Error()> make;
        bool cancelled;
    };
    // Each make runs later, in the loop, and captures the servers, client and directory by
    // reference, so those must outlive the table. The last two rows look like a cancellation, one
    // by its system code and one by its text, yet must not count, because the type alone decides.
    const std::vector<Case> cases = {
        {"stopped download",
         [&] {
             files::DownloadEntry e;
             e.url = silent.url("/a");
             e.path = dir.path() / "a";
             return error_of(adaptive_download::download_files({e}, nullptr, stopped()));
         },
         true},
        {"stopped request",
         [&] {
             auto r = client.get(silent.url("/a"), {}, stopped());
             return r ? Error::message("no error") : r.error();
         },
         true},
        {"stopped task run",
         [&] {
             using Task = std::function<Result<int>(std::stop_token)>;
             // This task would succeed with 1 if its result were returned, so an error can come
             // only from the stop.
             std::vector<Task> tasks{[](std::stop_token) -> Result<int> { return 1; }};
             auto r = task_runner::run_tasks_with_progress(progress::no_progress_bar(),
                                                           std::move(tasks), stopped());
             return r ? Error::message("no error") : r.error();
         },
         true},
        {"the cancellation error itself", [] { return cancelled(); }, true},
        {"a cancel under added context",
         [] { return Error(cancelled()).context("Failed to sync the instance"); }, true},
        {"status error",
         [&] {
             auto r = client.get(server.url("/missing-status"));
             if (!r) return r.error();
             // A 404 is still an answer, so get succeeds and the error arises in error_for_status.
             return error_of(r->error_for_status());
         },
         false},
        {"refused connection",
         [&] {
             auto r = client.get("http://127.0.0.1:" + std::to_string(test_support::closed_port()) +
                                 "/x");
             return r ? Error::message("no error") : r.error();
         },
         false},
        {"file-system error",
         [] { return io_error(std::make_error_code(std::errc::no_such_file_or_directory)); },
         false},
        {"the OS's own cancel code",
         [] { return io_error(std::make_error_code(std::errc::operation_canceled)); }, false},
        {"a message with the display text", [] { return Error::message("operation cancelled"); },
         false},
    };
    for (const Case& c : cases) {
        Error e = c.make();
        EXPECT_EQ(is_cancelled(e), c.cancelled) << c.name << ": " << e.debug();
    }
}

TEST(SleepFor, AStopRequestEndsThePauseAndTheAnswerSaysSo) {
    // An empty token can never be stopped, so the pause runs its full length and the answer is
    // true.
    EXPECT_TRUE(sleep_for({}, std::chrono::milliseconds(1)));
    EXPECT_FALSE(sleep_for(stopped(), std::chrono::hours(1)));

    // A stop from another thread ends a pause that would otherwise outlast the test.
    std::stop_source stop;
    // It starts as true, so a false at the end must come from sleep_for. It is atomic because the
    // other thread writes it.
    std::atomic<bool> passed{true};
    std::thread sleeper([&] { passed = sleep_for(stop.get_token(), std::chrono::hours(1)); });
    // The request may come before or during the pause; both must end it.
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(passed);
}
