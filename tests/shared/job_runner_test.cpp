/*
 * Checks how job_runner runs functions that take a stop token: results in job order, the limit on
 * parallel jobs, and how a failure or the caller's stop reaches the others. The jobs write what
 * they saw into locals captured by reference. The tests read those locals only after run_all or
 * run_together has returned, so both calls must have finished their jobs by then.
 */
#include "shared/runtime/job_runner.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace shared;
using namespace std::chrono_literals;
using Job = std::function<Result<int>(std::stop_token)>;

namespace {

// A job's wait for its stop: true when the stop came within a minute (a broken relay then
// fails the test instead of hanging it).
bool stopped_in_time(const std::stop_token& stop) {
    return !shared::sleep_for(stop, 60s);
}

}  // namespace

TEST(RunJobsTest, ValuesComeInJobOrderAndAtMostLimitRunAtOnce) {
    std::mutex mutex;
    int running = 0;
    int most = 0;
    std::vector<Job> jobs;
    for (int i = 0; i < 12; ++i) {
        jobs.push_back([&, i](std::stop_token) -> Result<int> {
            {
                std::lock_guard lock(mutex);
                most = std::max(most, ++running);
            }
            // Job 0 sleeps 12 ms and job 11 only 1 ms, so jobs tend to finish out of order and a
            // result list built by finishing time would fail. The sleep stays outside the lock,
            // since holding the mutex here would keep the jobs from overlapping.
            std::this_thread::sleep_for(std::chrono::milliseconds(12 - i));
            std::lock_guard lock(mutex);
            --running;
            return i * i;
        });
    }
    auto got = job_runner::run_all(std::move(jobs), 3);
    ASSERT_TRUE(got) << got.error().debug();
    std::vector<int> expected;
    for (int i = 0; i < 12; ++i) expected.push_back(i * i);
    EXPECT_EQ(*got, expected);
    EXPECT_LE(most, 3);
    EXPECT_TRUE(job_runner::run_all(std::vector<Job>{}, 4).value().empty());
}

TEST(RunJobsTest, TheFirstFailureStopsTheRunningJobsAndStartsNoMore) {
    std::mutex mutex;
    std::set<int> started;
    std::atomic<bool> all_stopped = true;
    std::vector<Job> jobs;
    for (int i = 0; i < 10; ++i) {
        jobs.push_back([&, i](std::stop_token stop) -> Result<int> {
            {
                std::lock_guard lock(mutex);
                started.insert(i);
            }
            // Job 0 holds one of the two slots until it is stopped, and job 1 fails at once. A
            // slot comes free only after that failure, so started must be exactly {0, 1}.
            if (i == 1) return fail(Error::message("job 1 broke"));
            if (!stopped_in_time(stop)) all_stopped = false;
            return fail(cancelled());
        });
    }
    auto got = job_runner::run_all(std::move(jobs), 2);
    ASSERT_FALSE(got);
    // The failure, not the cancellations it caused.
    EXPECT_EQ(got.error().display(), "job 1 broke");
    EXPECT_EQ(started, (std::set<int>{0, 1}));
    EXPECT_TRUE(all_stopped);
}

TEST(RunJobsTest, TheCallersStopReachesEveryJob) {
    std::stop_source caller;
    std::atomic<int> waiting = 0;
    std::atomic<bool> all_stopped = true;
    const auto wait = [&](std::stop_token stop) -> Status {
        ++waiting;
        if (!stopped_in_time(stop)) all_stopped = false;
        return fail(cancelled());
    };
    // Waits until both functions have begun, so the stop arrives during the run. Were they run one
    // after the other, the first would sit out its minute and clear all_stopped.
    std::thread stopper([&] {
        while (waiting < 2) std::this_thread::sleep_for(1ms);
        caller.request_stop();
    });
    const Status got = job_runner::run_together(caller.get_token(), wait, wait);
    // Joined before the ASSERT, which returns from the test on failure; destroying a joinable
    // std::thread ends the process.
    stopper.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(is_cancelled(got.error()));
    EXPECT_TRUE(all_stopped);

    // A caller stopped before the run starts no job of run_all.
    std::atomic<int> ran = 0;
    std::vector<Job> jobs(3, [&](std::stop_token) -> Result<int> { return ++ran; });
    auto none = job_runner::run_all(std::move(jobs), 2, caller.get_token());
    ASSERT_FALSE(none);
    EXPECT_TRUE(is_cancelled(none.error()));
    EXPECT_EQ(ran, 0);
}

TEST(RunJobsTest, RunTogetherGivesTheFailureAndStopsTheOtherKinds) {
    std::atomic<bool> other_stopped = false;
    std::string text;
    const Status got = job_runner::run_together(
        {},
        [&](std::stop_token stop) -> Status {
            other_stopped = stopped_in_time(stop);
            return fail(cancelled());
        },
        [](std::stop_token) -> Status { return fail(Error::message("document broken")); },
        [&](std::stop_token) -> Status {
            // This function ignores its token and must still run to its end, even when the failure
            // comes first; run_all, by contrast, starts no further jobs.
            text = "done";
            return {};
        });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "document broken");
    EXPECT_TRUE(other_stopped);
    EXPECT_EQ(text, "done");
    EXPECT_TRUE(job_runner::run_together({}, [](std::stop_token) -> Status { return {}; }));
}
