/*
 * Exercises run_tasks_with_progress, which runs a list of stoppable tasks on the blocking pool and
 * gives back either their values in list order or an error. A RecordingBar stands in for the
 * progress bar, and its recorded calls show the sequence: the length, one step per counted
 * success, then finish, even when the run fails or starts nothing. The tasks work on locals of the
 * test through references, guarded by a mutex, an atomic or Flags. That is only valid because the
 * call returns after the tasks it started have ended.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/runtime/task_runner.hpp"
#include "support/recording_bar.hpp"

using namespace shared;
using namespace std::chrono_literals;
using Task = std::function<Result<int>(std::stop_token)>;

namespace {

// A flag tasks can wait on, with a time-out so a broken run fails instead of hanging.
class Flags {
  public:
    void set(std::size_t i) {
        {
            // The lock ends with this block, before notify_all, so a woken task does not run
            // straight into a mutex that is still held.
            std::lock_guard lock(mutex_);
            set_.insert(i);
        }
        cv_.notify_all();
    }
    bool wait(std::size_t i) {
        std::unique_lock lock(mutex_);
        // Gives false if the flag is not set within ten seconds. A flag set before the wait is not
        // missed, since the condition is tested first and flags are not cleared.
        return cv_.wait_for(lock, 10s, [&] { return set_.contains(i); });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<std::size_t> set_;
};

}  // namespace

TEST(RunTasksTest, NoTasksGiveAnEmptyResult) {
    auto bar = std::make_shared<test_support::RecordingBar>();
    auto r = task_runner::run_tasks_with_progress(bar, std::vector<Task>{});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(bar->calls(), test_support::full_run(0));
}

TEST(RunTasksTest, ValuesFollowTaskOrderWhateverOrderTheyEnd) {
    // The first task waits for the second and the second for the third, so all three must be
    // running at once. With fewer threads the waiting ones would hold the pool until they time
    // out.
    if (runtime::blocking_threads() < 3) GTEST_SKIP() << "needs three pool threads";
    auto bar = std::make_shared<test_support::RecordingBar>();
    Flags ended;
    std::mutex order_mutex;
    std::vector<int> end_order;
    // `after` is the task whose end this one waits for, or nullopt to end at once. Both parameters
    // are captured by value because they are gone by the time the task runs; the rest outlives the
    // run and is captured by reference.
    auto task = [&](int i, std::optional<std::size_t> after) {
        return Task([&, i, after](std::stop_token) -> Result<int> {
            if (after && !ended.wait(*after)) return fail("waited too long");
            {
                std::lock_guard lock(order_mutex);
                end_order.push_back(i);
            }
            // The number goes into end_order before the flag is raised. The other way round, the
            // waiting task could record itself first.
            ended.set(static_cast<std::size_t>(i));
            return i * 10;
        });
    };
    // The third ends first, then the second, then the first.
    std::vector<Task> tasks{task(0, 1), task(1, 2), task(2, std::nullopt)};
    auto r = task_runner::run_tasks_with_progress(bar, std::move(tasks), 3);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, (std::vector<int>{0, 10, 20}));
    EXPECT_EQ(end_order, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(bar->calls(), test_support::full_run(3));
}

TEST(RunTasksTest, AtMostLimitTasksRunAtOnce) {
    auto bar = std::make_shared<test_support::RecordingBar>();
    // A pool of two threads can run only two of these tasks together, even though the run is given
    // a limit of 4, so the smaller number is both what the tasks wait for and what `most` must
    // reach.
    const int limit = static_cast<int>(std::min<std::size_t>(4, runtime::blocking_threads()));
    std::mutex mutex;
    std::condition_variable cv;
    int started = 0;
    int in_flight = 0;
    int most = 0;
    std::vector<Task> tasks;
    for (int i = 0; i < 10; ++i) {
        tasks.push_back([&, i](std::stop_token) -> Result<int> {
            std::unique_lock lock(mutex);
            // Counted and compared under the lock, so `most` ends as the highest number of tasks
            // that were in flight at one moment.
            most = std::max(most, ++in_flight);
            // The first `limit` tasks wait for each other, so they surely run together however
            // the threads are scheduled (the time-out only ends a broken run); then they give a
            // task started past the limit a moment to show up, which a sound run never does.
            if (++started <= limit) {
                cv.notify_all();
                // wait_for gives up the mutex while it sleeps, which is what lets the other tasks
                // in to be counted.
                cv.wait_for(lock, 60s, [&] { return started >= limit; });
                cv.wait_for(lock, 50ms, [&] { return started > limit; });
            } else {
                // Ends the 50 ms wait of tasks still in flight. If this task came too early, it
                // has already raised `most` above the limit, for example to 5 with a limit of 4.
                cv.notify_all();
            }
            --in_flight;
            return i;
        });
    }
    auto r = task_runner::run_tasks_with_progress(bar, std::move(tasks), 4);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(most, limit);
    EXPECT_EQ(bar->calls(), test_support::full_run(10));
}

TEST(RunTasksTest, FirstErrorStopsRunningTasksAndStartsNoMore) {
    auto bar = std::make_shared<test_support::RecordingBar>();
    std::mutex mutex;
    std::set<int> started;
    std::atomic<bool> saw_stop = false;
    std::vector<Task> tasks;
    for (int i = 0; i < 10; ++i) {
        tasks.push_back([&, i](std::stop_token stop) -> Result<int> {
            {
                std::lock_guard lock(mutex);
                started.insert(i);
            }
            if (i == 0) return fail(Error::message("task 0 broke").context("while testing"));
            // Runs until the run asks it to stop.
            for (int waited = 0; !stop.stop_requested() && waited < 1000; ++waited)
                std::this_thread::sleep_for(10ms);
            // Stays false if the loop used up its 1000 waits of 10 ms, about ten seconds, without
            // a stop request.
            saw_stop = stop.stop_requested();
            return i;
        });
    }
    auto r = task_runner::run_tasks_with_progress(bar, std::move(tasks), 2);
    ASSERT_FALSE(r.has_value());
    // Unchanged: the same message and the same cause.
    EXPECT_EQ(r.error().chain(), Error::message("task 0 broke").context("while testing").chain());
    // With a limit of 2, tasks 0 and 1 both start, and the slot that task 0 frees by failing must
    // not go to task 2. The set can be read without the lock because the run is over.
    EXPECT_EQ(started, (std::set<int>{0, 1}));
    EXPECT_TRUE(saw_stop.load());
    // Task 1 still returns a value after the stop, yet there is no `inc` for it: a success that
    // arrives after the error is not counted.
    EXPECT_EQ(bar->calls(), (std::vector<std::string>{"length 10", "finish"}));
}

TEST(RunTasksTest, SuccessesBeforeTheErrorCountButTheErrorDoesNot) {
    auto bar = std::make_shared<test_support::RecordingBar>();
    std::atomic<int> started = 0;
    std::vector<Task> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.push_back([&, i](std::stop_token) -> Result<int> {
            ++started;
            if (i == 3) throw std::runtime_error("unexpected");
            return i;
        });
    }
    // A limit of 1 makes the run sequential: tasks 0, 1 and 2 succeed, task 3 throws, and tasks 4
    // and 5 do not start. That gives the four starts and three steps checked below.
    auto r = task_runner::run_tasks_with_progress(bar, std::move(tasks), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "background task failed");
    EXPECT_EQ(started.load(), 4);
    EXPECT_EQ(bar->calls(),
              (std::vector<std::string>{"length 6", "inc 1", "inc 1", "inc 1", "finish"}));
}

TEST(RunTasksTest, AStoppedCallerStartsNothing) {
    auto bar = std::make_shared<test_support::RecordingBar>();
    std::atomic<int> started = 0;
    // Three copies of one lambda, which count into the same atomic through the reference.
    std::vector<Task> tasks(3, [&](std::stop_token) -> Result<int> { return ++started; });
    std::stop_source stop;
    stop.request_stop();
    // The stop is requested before the call, so the run has to look at the token before it starts
    // its first task. The bar still gets its length and its finish.
    auto r = task_runner::run_tasks_with_progress(bar, std::move(tasks), stop.get_token());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_cancelled(r.error()));
    EXPECT_EQ(started.load(), 0);
    EXPECT_EQ(bar->calls(), (std::vector<std::string>{"length 3", "finish"}));
}

// Runs started from pool threads (a task that itself runs tasks) must finish even when
// every pool thread is busy with one.
TEST(RunTasksTest, RunsInsidePoolJobsComplete) {
    std::vector<std::future<Result<std::vector<int>>>> outer;
    // One job more than there are threads, so the pool can be full of runs while another is
    // queued. Each run's tasks call run_blocking in turn, which makes jobs wait for jobs on
    // several levels.
    for (std::size_t j = 0; j < runtime::blocking_threads() + 1; ++j) {
        outer.push_back(runtime::spawn_blocking([] {
            auto bar = std::make_shared<test_support::RecordingBar>();
            std::vector<Task> tasks;
            for (int i = 0; i < 5; ++i)
                tasks.push_back([i](std::stop_token) -> Result<int> {
                    return runtime::run_blocking([i] { return i + 1; });
                });
            auto r = task_runner::run_tasks_with_progress(bar, std::move(tasks), 4);
            // EXPECT_ and not ASSERT_, because ASSERT_ returns without a value and this lambda has
            // to return the result.
            EXPECT_EQ(bar->calls(), test_support::full_run(5));
            return r;
        }));
    }
    for (auto& f : outer) {
        ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
        auto r = f.get();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, (std::vector<int>{1, 2, 3, 4, 5}));
    }
}

TEST(RunTasksTest, IndexedTaskCarriesItsIndexAndPassesErrors) {
    // The wrapper is called directly, without a pool or a bar. On success it pairs the given index
    // with the value; on failure the task's own error comes out without the index.
    auto ok = task_runner::create_indexed_task(
        7, [](std::stop_token) -> Result<std::string> { return std::string("seven"); });
    auto r = ok(std::stop_token{});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, 7u);
    EXPECT_EQ(r->second, "seven");

    auto bad = task_runner::create_indexed_task(1, [](std::stop_token) -> Result<int> {
        return fail(io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    });
    auto e = bad(std::stop_token{});
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(is_io_error(e.error(), std::errc::no_such_file_or_directory));
}
