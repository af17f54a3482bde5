// The lock one launcher run holds: a second run is refused, a restarted build waits
// for the run that started it, and children never keep the lock.
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/run_lock.hpp"
#include "shared/base/process.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::utils::lock_run;
using launcher::utils::RunLockError;
using shared::Result;
using shared::files::FileLock;

bool refused(const Result<FileLock>& lock) {
    return !lock && lock.error().get_if<RunLockError>() != nullptr;
}

TEST(RunLock, ASecondRunIsRefusedUntilTheFirstEnds) {
    test_support::TempDir dir;
    std::optional<Result<FileLock>> first(lock_run(dir.path()));
    ASSERT_TRUE(*first) << first->error().debug();

    const Result<FileLock> second = lock_run(dir.path());
    ASSERT_TRUE(refused(second));
    EXPECT_EQ(second.error().display(), "Vorn Hub is already running");
    EXPECT_EQ(second.error().debug(), "Vorn Hub is already running");
    // A restarted build gives up as well once its wait is over.
    EXPECT_TRUE(refused(lock_run(dir.path(), 100ms)));

    first.reset();
    EXPECT_TRUE(lock_run(dir.path())) << "the lock goes with its holder";
}

TEST(RunLock, ARestartedBuildWaitsForTheRunThatStartedIt) {
    test_support::TempDir dir;
    net_test::LogCapture logs("launcher::utils");
    std::optional<Result<FileLock>> old_run(lock_run(dir.path()));
    ASSERT_TRUE(*old_run);

    std::optional<Result<FileLock>> restarted;
    std::jthread contender([&] { restarted.emplace(lock_run(dir.path(), 120s)); });
    const std::string waiting = "Waiting for the launcher that started this one to end";
    for (int i = 0; i < 6000 && logs.count(spdlog::level::info, waiting) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(logs.count(spdlog::level::info, waiting), 1u) << "it found the lock held";
    old_run.reset();
    contender.join();
    ASSERT_TRUE(*restarted) << restarted->error().debug();
    EXPECT_EQ(logs.count(spdlog::level::info, waiting), 1u) << "said once";
}

// The game, an installer or xdg-open may outlive the launcher; the next run must
// not find the lock held by them.
TEST(RunLock, AChildProcessDoesNotKeepTheLock) {
    test_support::TempDir dir;
    std::optional<Result<FileLock>> run(lock_run(dir.path()));
    ASSERT_TRUE(*run);
    shared::process::Command game;
    game.program = "/bin/sleep";
    game.args = {"600"};
    game.output = shared::process::Output::LogFile;
    game.log_file = dir.path() / "game.log";
    auto child = shared::process::Child::spawn(game);
    ASSERT_TRUE(child) << child.error().debug();

    run.reset();
    EXPECT_TRUE(lock_run(dir.path())) << "the child holds the lock";
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value()) << "the child still runs";
    child->kill_and_reap();
}

}  // namespace
