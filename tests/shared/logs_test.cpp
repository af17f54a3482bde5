// The logger is process-wide, so every case runs in a child process of its own.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/base/error.hpp"
#include "shared/logs.hpp"
#include "support/temp_home.hpp"

namespace {

// Runs in the child that EXPECT_EXIT forks: it logs one record at each of five levels, then ends
// the process itself, because a death-test statement that returns counts as a failure. Exit code 3
// keeps a failed setup apart from the expected 0.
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
    // The earlier line has to survive the child's run; a logger that truncated the file on opening
    // would lose it.
    test_support::write_file(file, "INFO - an earlier run\n");
    ::unsetenv("SPDLOG_LEVEL");
    // EXPECT_EXIT matches its pattern against the child's standard error, so this also shows that
    // records go there as well as to the file.
    EXPECT_EXIT(log_some_records(file), ::testing::ExitedWithCode(0), "INFO - Exiting...");
    // The debug and trace records are absent because, with the variable unset, the threshold is
    // info. A newline inside a message is written as it is, with no level prefix on the second
    // line.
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
    // The child inherits the environment at the fork, so the variable must be set in the parent
    // first. The empty pattern accepts any standard error.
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
    const auto file = tmp.path() / "launcher.log";
    // A file size limit of 0 makes every write to the (regular) log file fail, and to
    // the file that catches the child's standard error too.
    auto full_disk = [&] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Writing past the limit raises SIGXFSZ, which kills the process by default. With the
        // signal ignored, the write fails with EFBIG instead, and that is the failure the logger
        // has to survive.
        struct rlimit limit {};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Lowering the soft limit alone needs no privilege; the hard limit stays as getrlimit
        // reported it.
        limit.rlim_cur = 0;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::exit(4);
        log_some_records(file);
    };
    // The lambda is called inside the death-test statement, so the limit and the ignored signal
    // stay in the child and the parent can still write.
    EXPECT_EXIT(full_disk(), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(test_support::read_file(file), "");
}

namespace {

// Exits 0 when the log path is refused, printing why; a path that blocks the open
// ends the child by the alarm instead.
void expect_refused(const std::filesystem::path& file, bool with_reader) {
    ::alarm(120);
    // Opening a FIFO for writing waits until someone reads it. Holding a read end open removes
    // that wait, so a refusal must then come from the file's type; O_NONBLOCK lets this open
    // return without a writer.
    if (with_reader && ::open(file.c_str(), O_RDONLY | O_NONBLOCK) < 0) std::exit(5);
    auto opened = shared::logs::setup_logger(file);
    if (opened) std::exit(1);
    // Joins the outer error and its first cause as "outer: cause", the text that the callers'
    // patterns match.
    std::fprintf(stderr, "%s: %s\n", opened.error().display().c_str(),
                 opened.error().causes().at(0).display().c_str());
    std::exit(0);
}

// exit_with_message must end the child; if it returned, EXPECT_EXIT would report that the
// statement failed to die.
void die_after_setup(const std::filesystem::path& file) {
    if (!shared::logs::setup_logger(file)) std::exit(3);
    shared::exit_with_message("Failed to read config file", "boom");
}

}  // namespace

TEST(Logs, SpecialFilesAtTheLogPathAreRefusedWithoutBlocking) {
    test_support::TempDir tmp;
    const auto fifo = tmp.path() / "launcher.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string why =
        "Failed to open log file .*launcher.log: it is a named pipe, not a regular file";
    EXPECT_EXIT(expect_refused(fifo, false), ::testing::ExitedWithCode(0), why);
    EXPECT_EXIT(expect_refused(fifo, true), ::testing::ExitedWithCode(0), why);

    const auto target = tmp.path() / "elsewhere.txt";
    test_support::write_file(target, "kept");
    const auto link = tmp.path() / "linked.log";
    std::filesystem::create_symlink(target, link);
    EXPECT_EXIT(expect_refused(link, false), ::testing::ExitedWithCode(0),
                "it is a symbolic link, not a regular file");
    // The refusal must come before anything is written through the link, so the target keeps its
    // content.
    EXPECT_EQ(test_support::read_file(target), "kept");

    std::filesystem::create_directories(tmp.path() / "dir.log");
    EXPECT_EXIT(expect_refused(tmp.path() / "dir.log", false), ::testing::ExitedWithCode(0),
                "Failed to open log file .*dir.log: Is a directory");
}

TEST(Logs, FatalStopIsWrittenToTheLogToo) {
    test_support::TempDir tmp;
    const auto file = tmp.path() / "launcher.log";
    ::unsetenv("SPDLOG_LEVEL");
    // The anchors cover the whole of standard error: the message appears there once, not a second
    // time as a log record.
    EXPECT_EXIT(die_after_setup(file), ::testing::ExitedWithCode(1),
                "^Failed to read config file: boom\n$");
    EXPECT_EQ(test_support::read_file(file), "ERROR - Failed to read config file: boom\n");
}

namespace {

// Backtraces are switched on before the Error is made, so the log filter is all that differs
// between the cases.
void log_an_error(const std::filesystem::path& file) {
    if (!shared::logs::setup_logger(file)) std::exit(3);
    ::setenv(shared::BACKTRACE_ENV, "1", 1);
    shared::Error e = shared::Error::message("HTTP status server error (500)").context("Update");
    shared::logs::get("launcher::app::update_app")
        ->error("Error checking for updates:\n{}", e.debug());
    std::exit(0);
}

}  // namespace

TEST(Logs, BacktracesOnlyAtDebugLevel) {
    test_support::TempDir tmp;
    const std::string chain = "Update\n\nCaused by:\n    0: HTTP status server error (500)";
    struct Case {
        const char* filter;  // nullptr: unset
        bool backtrace;
    };
    const Case cases[] = {
        {nullptr, false},
        {"warn", false},
        {"debug", true},
        {"trace", true},
        // One target asking for debug records is enough.
        {"info,shared::http=debug", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The logger appends, so each case gets a file of its own: 0.log, 1.log and so on.
        const auto file = tmp.path() / fmt::format("{}.log", n++);
        if (c.filter)
            ::setenv("SPDLOG_LEVEL", c.filter, 1);
        else
            ::unsetenv("SPDLOG_LEVEL");
        EXPECT_EXIT(log_an_error(file), ::testing::ExitedWithCode(0), "");
        ::unsetenv("SPDLOG_LEVEL");
        const std::string text = test_support::read_file(file);
        const std::string filter = c.filter ? c.filter : "(unset)";
        if (c.backtrace) {
            // rfind with position 0 tests for a prefix. The stack frames after it differ between
            // builds and machines, so they are not compared.
            EXPECT_EQ(
                text.rfind(
                    "ERROR - Error checking for updates:\n" + chain + "\n\nStack backtrace:\n", 0),
                0u)
                << filter << ":\n"
                << text;
        } else {
            EXPECT_EQ(text, "ERROR - Error checking for updates:\n" + chain + "\n") << filter;
        }
    }
}
