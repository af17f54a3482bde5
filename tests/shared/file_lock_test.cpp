// The cross-process file lock: one holder, a wait that says so and that a stop ends.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "shared/base/file_lock.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using shared::Result;
using shared::files::FileLock;

namespace {

// Takes the lock at `path` on its own thread; `waiting` is set when it finds the
// lock held.
struct Contender {
    // Fulfilled from inside acquire, so a test that waits on its future knows the lock was found
    // held.
    std::promise<void> waiting;
    // Empty until acquire returns. Read it only after joining the thread, since the join is what
    // makes the write visible.
    std::optional<Result<FileLock>> result;
    // Declared last so that it is destroyed first: its destructor joins while the members the
    // thread writes to still exist.
    std::jthread thread;

    Contender(const fs::path& path, std::stop_token stop) {
        // The lambda holds `this`, so a Contender must stay at its address while the thread runs.
        // It takes no token parameter, so the jthread's own stop request does not reach acquire;
        // only `stop` can end the wait.
        thread = std::jthread([this, path, stop] {
            int calls = 0;
            result.emplace(FileLock::acquire(path, stop, [&] {
                // A promise can be fulfilled once and throws on a second set_value, so a repeated
                // callback is reported by the expectation instead.
                if (++calls == 1) waiting.set_value();
                EXPECT_EQ(calls, 1) << "on_wait is called once";
            }));
        });
    }
};

}  // namespace

TEST(FileLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / ".lock";
    // The optional lets the test drop the lock in mid-scope with reset().
    std::optional<Result<FileLock>> first(FileLock::acquire(path, {}));
    ASSERT_TRUE(*first) << first->error().debug();
    EXPECT_FALSE((*first)->waited());

    Contender second(path, {});
    // Without this the first lock might be released before the contender tries, and waited() would
    // then be false.
    second.waiting.get_future().wait();
    first.reset();  // releases the lock
    second.thread.join();
    ASSERT_TRUE(*second.result) << second.result->error().debug();
    EXPECT_TRUE((*second.result)->waited());
    EXPECT_TRUE(fs::is_regular_file(path));  // the lock file stays for the next holder
}

TEST(FileLock, AStopRequestEndsTheWaitWithTheCancellationError) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / ".lock";
    // Held to the end of the test, so only the stop request can end the contender's wait.
    const Result<FileLock> held = FileLock::acquire(path, {});
    ASSERT_TRUE(held);

    std::stop_source stop;
    Contender waiting(path, stop.get_token());
    waiting.waiting.get_future().wait();
    stop.request_stop();
    waiting.thread.join();
    ASSERT_FALSE(*waiting.result);
    EXPECT_TRUE(shared::is_cancelled(waiting.result->error())) << waiting.result->error().debug();

    // Already stopped: no wait at all.
    const Result<FileLock> again = FileLock::acquire(path, stop.get_token());
    ASSERT_FALSE(again);
    EXPECT_TRUE(shared::is_cancelled(again.error()));
}

TEST(FileLock, ALinkAtThePathIsNotFollowed) {
    test_support::TempDir dir;
    const fs::path target = dir.path() / "target";
    test_support::write_file(target, "keep");
    fs::create_symlink(target, dir.path() / ".lock");
    const Result<FileLock> lock = FileLock::acquire(dir.path() / ".lock", {});
    ASSERT_FALSE(lock);
    // The system's error is the first cause, beneath the top-level one, so is_io_error is asked
    // about that cause.
    EXPECT_TRUE(
        shared::is_io_error(lock.error().causes().at(0), std::errc::too_many_symbolic_link_levels))
        << lock.error().debug();
    EXPECT_EQ(test_support::read_file(target), "keep");
}

TEST(FileLock, TryingDoesNotWait) {
    test_support::TempDir dir;
    const fs::path path = dir.path() / ".lock";
    // Three layers: the outer optional allows an early release, the Result carries a system
    // failure, and the inner optional is empty when someone else holds the lock.
    std::optional<Result<std::optional<FileLock>>> first(FileLock::try_acquire(path));
    ASSERT_TRUE(*first) << first->error().debug();
    ASSERT_TRUE(first->value().has_value());

    const auto second = FileLock::try_acquire(path);
    ASSERT_TRUE(second) << second.error().debug();
    // A lock that is taken is a successful answer with no value, not an error.
    EXPECT_FALSE(second->has_value()) << "held by the first";
    first.reset();
    const auto third = FileLock::try_acquire(path);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());
}
