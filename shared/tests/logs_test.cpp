// The logger is process-wide, so every case runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shared/logs.hpp"
#include "support/temp_home.hpp"

namespace {

void log_some_records(const std::filesystem::path& file) {
    if (!shared::logs::setup_logger(file)) std::exit(3);
    auto log = shared::logs::get("launcher::utils");
    log->info("Exiting...");
    log->warn("two\nlines");
    log->error("bad: {}", 42);
    log->debug("hidden unless asked for");
    shared::logs::get("shared::adaptive_download")->trace("trace record");
    std::exit(0);
}

}  // namespace

TEST(Logs, RecordFormatAndAppending) {
    test_support::TempDir tmp;
    const auto file = tmp.path() / "launcher.log";
    test_support::write_file(file, "INFO - an earlier run\n");
    ::unsetenv("SPDLOG_LEVEL");
    EXPECT_EXIT(log_some_records(file), ::testing::ExitedWithCode(0), "INFO - Exiting...");
    EXPECT_EQ(test_support::read_file(file),
              "INFO - an earlier run\n"
              "INFO - Exiting...\n"
              "WARN - two\nlines\n"
              "ERROR - bad: 42\n");
}

TEST(Logs, FilterVariableOverridesTheDefault) {
    test_support::TempDir tmp;
    const auto strict = tmp.path() / "strict.log";
    const auto loose = tmp.path() / "loose.log";
    ::setenv("SPDLOG_LEVEL", "error", 1);
    EXPECT_EXIT(log_some_records(strict), ::testing::ExitedWithCode(0), "");
    ::setenv("SPDLOG_LEVEL", "trace", 1);
    EXPECT_EXIT(log_some_records(loose), ::testing::ExitedWithCode(0), "");
    ::unsetenv("SPDLOG_LEVEL");
    EXPECT_EQ(test_support::read_file(strict), "ERROR - bad: 42\n");
    const std::string all = test_support::read_file(loose);
    EXPECT_NE(all.find("DEBUG - hidden unless asked for\n"), std::string::npos);
    EXPECT_NE(all.find("TRACE - trace record\n"), std::string::npos);
}

TEST(Logs, FailedWritesNeverEndTheProgram) {
    test_support::TempDir tmp;
    // /dev/full accepts the open and fails every write.
    EXPECT_EXIT(log_some_records("/dev/full"), ::testing::ExitedWithCode(0), "INFO - Exiting...");
}
