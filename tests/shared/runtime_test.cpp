/*
 * Checks the blocking pool: jobs given to run_blocking or spawn_blocking run on its threads, and
 * what they return comes back as a Result, or as a Status for a job without a value. An error
 * returned by a job passes through, while an exception is turned into an I/O error.
 */
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "shared/runtime/runtime.hpp"

using namespace shared;
using namespace std::chrono_literals;

TEST(RuntimeTest, JobsRunOnThePoolAndGiveTheirResult) {
    EXPECT_GE(runtime::blocking_threads(), 1u);
    EXPECT_FALSE(runtime::on_blocking_pool());

    Result<bool> on_pool = runtime::run_blocking([] { return runtime::on_blocking_pool(); });
    ASSERT_TRUE(on_pool.has_value());
    EXPECT_TRUE(*on_pool);

    Status done = runtime::run_blocking([] {});
    EXPECT_TRUE(done.has_value());

    // A job's own error passes unchanged.
    Result<int> own = runtime::run_blocking([]() -> Result<int> { return fail("no luck"); });
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().display(), "no luck");
}

TEST(RuntimeTest, AJobThatThrowsIsABackgroundTaskFailure) {
    auto future = runtime::spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    // The bounded wait lets a lost job fail the test here; get() alone would hang.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    Result<int> r = future.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "background task failed");
    EXPECT_TRUE(is_io_error(r.error(), std::errc::io_error));
}

// Every pool thread waiting for a nested job must not starve the pool.
TEST(RuntimeTest, NestedJobsOnASaturatedPoolComplete) {
    std::vector<std::future<Result<int>>> outer;
    // Twice as many jobs as threads, each sleeping first, so the pool is full when the nested jobs
    // arrive. For i = 3 the nested job gives 6 and the outer one 7.
    for (std::size_t i = 0; i < runtime::blocking_threads() * 2; ++i) {
        outer.push_back(runtime::spawn_blocking([i]() -> Result<int> {
            std::this_thread::sleep_for(10ms);
            int inner = TRY(runtime::run_blocking([i] { return static_cast<int>(i) * 2; }));
            return inner + 1;
        }));
    }
    for (std::size_t i = 0; i < outer.size(); ++i) {
        ASSERT_EQ(outer[i].wait_for(20s), std::future_status::ready);
        EXPECT_EQ(*outer[i].get(), static_cast<int>(i) * 2 + 1);
    }
}
