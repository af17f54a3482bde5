/*
 * Drives BackgroundTask on real thread pools and checks what its result slot and its callback
 * report when an operation finishes, fails, throws, is cancelled, is dropped or is replaced. Gate
 * runs on the pool thread and holds an operation at a known point, while the test thread acts on
 * the handle. Callback then tells the test thread that the task has ended. Tests therefore wait
 * for the start before they cancel a running task, and for the callback before they read state the
 * operation wrote. Promises and atomics carry all of this across threads, so no test relies on a
 * sleep.
 */
#include "launcher/ui/background_task.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "launcher/config/directories.hpp"
#include "shared/paths/paths.hpp"
#include "support/temp_home.hpp"

using launcher::app::BackgroundTask;
using namespace std::chrono_literals;

namespace {

// Generous: only a hung task ever reaches it.
constexpr auto TASK_WAIT = 60s;

// Holds an operation until the test lets it go; reports when it started and whether it saw the
// cancellation.
struct Gate {
    // A promise can be set once and gives out its future once, so a Gate serves one run of one
    // operation and one call of wait_started().
    std::promise<void> started;
    std::promise<void> release;
    // Built from release, so it must stay declared after it: members are initialized in
    // declaration order.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> saw_stop = false;

    // An operation that waits for the release or the token, whichever comes first.
    auto operation(int value) {
        return [this, value](std::stop_token token) {
            started.set_value();
            std::mutex m;
            std::condition_variable_any cv;
            // Wakes the wait below on cancellation. It is declared after cv, so it is unregistered
            // before cv is destroyed, and if stop was already requested it fires right here.
            std::stop_callback wake(token, [&] { cv.notify_all(); });
            std::unique_lock lock(m);
            while (!token.stop_requested() && released.wait_for(0s) != std::future_status::ready) {
                // Setting the release promise does not notify cv, so the 5 ms timeout is what
                // makes the loop look at it again. A stop normally wakes it sooner.
                cv.wait_for(lock, 5ms);
            }
            // Stored before the return, so a test that has waited for the callback reads the final
            // answer.
            saw_stop = token.stop_requested();
            return value;
        };
    }
    void wait_started() {
        ASSERT_EQ(started.get_future().wait_for(TASK_WAIT), std::future_status::ready);
    }
};

// Counts callback calls and lets the test wait for the first.
struct Callback {
    std::atomic<int> calls = 0;
    std::promise<void> first;

    auto fn() {
        return [this] {
            // Only the call that moves the count from 0 to 1 sets the promise; setting it a second
            // time would throw. Extra calls still raise the count, which lets tests catch a double
            // callback.
            if (calls.fetch_add(1) == 0) first.set_value();
        };
    }
    // Takes the future out of the promise, so it can be called once per Callback.
    void wait() {
        auto f = first.get_future();
        ASSERT_EQ(f.wait_for(TASK_WAIT), std::future_status::ready);
    }
};

class BackgroundTaskTest : public test_support::TempHome {
  protected:
    void TearDown() override {
        pool_.join();  // every task has ended before the test's gates and counters go
        test_support::TempHome::TearDown();
    }
    // Two workers, so a replaced task and its successor can run side by side.
    boost::asio::thread_pool pool_{2};
};

}  // namespace

TEST_F(BackgroundTaskTest, EmptyUntilTheOperationEndsThenFinishedWithItsValue) {
    Gate gate;
    Callback cb;
    auto task = BackgroundTask<int>::with_callback(gate.operation(7), pool_, cb.fn());
    gate.wait_started();
    EXPECT_FALSE(task.has_result());
    EXPECT_EQ(cb.calls, 0);

    gate.release.set_value();
    cb.wait();
    // The callback comes after the value is stored: the first look already sees it.
    ASSERT_TRUE(task.has_result());
    // take_result() is called on an rvalue: it uses up the handle, so state such as has_result()
    // is checked beforehand.
    auto result = std::move(task).take_result();
    ASSERT_TRUE(result.is_finished());
    EXPECT_EQ(*result.finished(), 7);
    EXPECT_FALSE(gate.saw_stop);
    EXPECT_EQ(cb.calls, 1);
}

TEST_F(BackgroundTaskTest, AnOperationsOwnFailureIsAFinishedValue) {
    Callback cb;
    // Two layers of outcome: the task is finished, and the value it finished with is a Result
    // holding the error. A failed operation is thus not confused with a cancelled one.
    auto task = BackgroundTask<shared::Result<int>>::with_callback(
        [](std::stop_token) -> shared::Result<int> { return shared::fail("no server"); }, pool_,
        cb.fn());
    cb.wait();
    ASSERT_TRUE(task.has_result());
    auto result = std::move(task).take_result();
    ASSERT_TRUE(result.is_finished());
    ASSERT_FALSE(result.finished()->has_value());
    EXPECT_EQ(result.finished()->error().display(), "no server");
}

TEST_F(BackgroundTaskTest, AnOperationThatThrowsIsABackgroundTaskFailure) {
    Callback cb;
    // The exception is turned into an error inside the Result, with a fixed text in place of
    // "boom", and the callback still arrives.
    auto task = BackgroundTask<shared::Result<int>>::with_callback(
        [](std::stop_token) -> shared::Result<int> { throw std::runtime_error("boom"); }, pool_,
        cb.fn());
    cb.wait();
    auto result = std::move(task).take_result();
    ASSERT_TRUE(result.is_finished());
    ASSERT_FALSE(result.finished()->has_value());
    EXPECT_EQ(result.finished()->error().display(), "background task failed");
}

TEST_F(BackgroundTaskTest, CancellingARunningTaskIsSeenAtOnceAndTheLateValueIsDiscarded) {
    Gate gate;
    Callback cb;
    auto task = BackgroundTask<int>::with_callback(gate.operation(7), pool_, cb.fn());
    gate.wait_started();

    // The gate is never released here, so the token is the only thing that can end the operation.
    task.cancel();
    EXPECT_TRUE(task.has_result());  // before the operation noticed anything
    cb.wait();                       // the operation saw the token and returned its value
    EXPECT_TRUE(gate.saw_stop);
    EXPECT_EQ(cb.calls, 1);
    auto result = std::move(task).take_result();
    EXPECT_TRUE(result.is_cancelled());
}

TEST_F(BackgroundTaskTest, AValueFinishingAfterCancelNeverReplacesCancelled) {
    // The operation ignores the token and ends normally after the cancel.
    std::promise<void> started, release;
    auto released = release.get_future().share();
    Callback cb;
    auto task = BackgroundTask<int>::with_callback(
        [&started, released](std::stop_token) {
            started.set_value();
            released.wait();
            return 7;
        },
        pool_, cb.fn());
    ASSERT_EQ(started.get_future().wait_for(TASK_WAIT), std::future_status::ready);
    task.cancel();
    // Released only after the cancel, so the 7 is sure to arrive at a slot that is already
    // cancelled. The other order would leave it to chance which came first.
    release.set_value();
    cb.wait();
    auto result = std::move(task).take_result();
    EXPECT_TRUE(result.is_cancelled());
    EXPECT_EQ(cb.calls, 1);
}

TEST_F(BackgroundTaskTest, CancellingAfterFinishedDiscardsTheValue) {
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    Callback cb;
    auto task = BackgroundTask<std::shared_ptr<int>>::with_callback(
        [v = std::move(value)](std::stop_token) mutable { return std::move(v); }, pool_, cb.fn());
    cb.wait();
    ASSERT_TRUE(task.has_result());
    EXPECT_FALSE(watch.expired());  // the slot holds it

    // The value is destroyed within cancel() itself, yet the slot does not go back to empty:
    // has_result() stays true and the outcome becomes cancelled.
    task.cancel();
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(task.has_result());
    EXPECT_TRUE(std::move(task).take_result().is_cancelled());
    EXPECT_EQ(cb.calls, 1);
}

TEST_F(BackgroundTaskTest, ATaskCancelledBeforeItStartsNeverRunsItsOperation) {
    // One thread, kept busy, so the task waits in the queue.
    boost::asio::thread_pool one(1);
    std::promise<void> busy;
    auto busy_done = busy.get_future().share();
    boost::asio::post(one, [busy_done] { busy_done.wait(); });

    std::atomic<bool> ran = false;
    Callback cb;
    auto task = BackgroundTask<int>::with_callback(
        [&ran](std::stop_token) {
            ran = true;
            return 1;
        },
        one, cb.fn());
    // Cancel first, then free the worker. In the other order the operation could start before the
    // cancel reached it.
    task.cancel();
    busy.set_value();
    // The callback is owed even when the operation is skipped, so this wait returns.
    cb.wait();
    one.join();
    EXPECT_FALSE(ran);
    EXPECT_EQ(cb.calls, 1);
    EXPECT_TRUE(std::move(task).take_result().is_cancelled());
}

TEST_F(BackgroundTaskTest, DroppingTheHandleCancelsTheTaskWhichStillEndsAndCallsBack) {
    Gate gate;
    Callback cb;
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    {
        auto task = BackgroundTask<std::shared_ptr<int>>::with_callback(
            [op = gate.operation(0), v = std::move(value)](std::stop_token t) mutable {
                op(std::move(t));
                return std::move(v);
            },
            pool_, cb.fn());
        // Without this wait the handle could be dropped while the task is still queued; the
        // operation would then never run and saw_stop would stay false.
        gate.wait_started();
    }
    cb.wait();
    EXPECT_TRUE(gate.saw_stop);
    EXPECT_EQ(cb.calls, 1);
    // Nobody reads the slot any more: the late value was thrown away, not kept.
    EXPECT_TRUE(watch.expired());
}

TEST_F(BackgroundTaskTest, ReplacingARunningTaskNeverDeliversTheOldValue) {
    Gate old_gate, new_gate;
    Callback old_cb, new_cb;
    std::optional<BackgroundTask<int>> field;
    field = BackgroundTask<int>::with_callback(old_gate.operation(1), pool_, old_cb.fn());
    old_gate.wait_started();

    // Assigning over the field gives up the old handle, which cancels its task. old_gate is never
    // released, so the old callback can only come through that cancellation.
    field = BackgroundTask<int>::with_callback(new_gate.operation(2), pool_, new_cb.fn());
    old_cb.wait();  // the old task noticed its cancellation and called back
    EXPECT_TRUE(old_gate.saw_stop);
    EXPECT_EQ(old_cb.calls, 1);

    new_gate.wait_started();
    EXPECT_FALSE(field->has_result());
    new_gate.release.set_value();
    new_cb.wait();

    // The panel's order: take the handle out of its field, then its result.
    ASSERT_TRUE(field->has_result());
    BackgroundTask<int> taken = std::move(*field);
    // Moving from *field leaves the optional engaged with a moved-from handle, so it is emptied
    // explicitly.
    field.reset();
    auto result = std::move(taken).take_result();
    ASSERT_TRUE(result.is_finished());
    EXPECT_EQ(*result.finished(), 2);
    EXPECT_FALSE(new_gate.saw_stop);
}

TEST_F(BackgroundTaskTest, ManyTasksDroppedAndFinishingAtOnceEachCallBackOnce) {
    // Cancels race with operations ending; each task still ends exactly once.
    constexpr int N = 64;
    std::atomic<int> calls = 0;
    std::atomic<int> finished = 0, cancelled = 0;
    for (int i = 0; i < N; ++i) {
        auto task = BackgroundTask<int>::with_callback([i](std::stop_token) { return i; }, pool_,
                                                       [&calls] { ++calls; });
        // Even tasks are cancelled at once, odd ones are awaited. For i = 4 the outcome is
        // cancelled even if 4 was already stored, since a cancel discards it; for i = 5 the loop
        // spins until 5 is there. So the split is exactly 32 and 32, however the threads
        // interleave.
        if (i % 2 == 0) {
            task.cancel();
        } else {
            while (!task.has_result()) std::this_thread::yield();
        }
        auto r = std::move(task).take_result();
        if (r.is_finished()) {
            EXPECT_EQ(*r.finished(), i);
            ++finished;
        } else {
            ++cancelled;
        }
    }
    // A result can be visible before its callback has run, and cancelled tasks may still be
    // queued, so the count is final only after the join.
    pool_.join();
    EXPECT_EQ(calls, N);
    EXPECT_EQ(finished, N / 2);
    EXPECT_EQ(cancelled, N / 2);
}

TEST_F(BackgroundTaskTest, ADirectoryThatCannotBeCreatedEndsTheTaskWithAnErrorNotTheProgram) {
    // A file where the launcher's data directory must go.
    std::filesystem::create_directories(data_dir().parent_path());
    test_support::write_file(data_dir(), "not a directory");

    Callback cb;
    auto task = BackgroundTask<shared::Result<std::filesystem::path>>::with_callback(
        [](std::stop_token) -> shared::Result<std::filesystem::path> {
            auto dir = TRY(launcher::utils::get_data_dir());
            return shared::paths::get_logs_dir(dir);
        },
        pool_, cb.fn());
    cb.wait();
    auto result = std::move(task).take_result();
    ASSERT_TRUE(result.is_finished());
    ASSERT_FALSE(result.finished()->has_value());
    // The error chain must name the blocked path, so the message shows which directory failed.
    EXPECT_NE(result.finished()->error().chain().find(data_dir().string()), std::string::npos)
        << result.finished()->error().chain();

    // The program goes on: the same getter works once the file is gone.
    std::filesystem::remove(data_dir());
    // A second Callback, because the first one's promise is already used up.
    Callback again;
    auto retry = BackgroundTask<shared::Result<std::filesystem::path>>::with_callback(
        [](std::stop_token) { return launcher::utils::get_data_dir(); }, pool_, again.fn());
    again.wait();
    auto ok = std::move(retry).take_result();
    ASSERT_TRUE(ok.is_finished());
    ASSERT_TRUE(ok.finished()->has_value()) << ok.finished()->error().chain();
    EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
}

TEST(BackgroundTaskDeathTest, TakingAnEmptySlotEndsTheProgramWithItsMessage) {
    // The "threadsafe" style runs the death test in a freshly started process, which suits a
    // statement that creates threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            boost::asio::thread_pool pool(1);
            std::promise<void> release;
            auto released = release.get_future().share();
            auto task = BackgroundTask<int>::with_callback(
                [released](std::stop_token) {
                    // Not released before take_result() is called, so the slot is sure to be empty
                    // at that moment.
                    released.wait();
                    return 1;
                },
                pool, [] {});
            (void)std::move(task).take_result();
        },
        "Check has_result before calling take_result");
}
