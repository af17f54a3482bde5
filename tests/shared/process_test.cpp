/*
 * Starts real system programs through the process layer and checks what the child receives, what
 * comes back and what is left behind. `run_captured` does the whole job in one call: spawn, read
 * both pipes, wait, and kill on a stop request or time limit. `Child::spawn` hands out the running
 * child, which the caller then polls, waits for, kills or drops. The tests look from outside
 * through `waitpid`, `/proc` and the log files, so a leftover zombie, descriptor or temporary file
 * shows up.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/base/process.hpp"
#include "shared/runtime/runtime.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace std::chrono_literals;
using process::Command;
using process::Output;
using test_support::read_file;
using test_support::write_file;

namespace {

// Generous: the children here end at once or never.
constexpr std::chrono::milliseconds LONG_LIMIT = 120s;

// Runs a script with captured output, our working directory and no extra environment. Tests that
// need something else change the returned Command before they spawn it.
Command sh(std::string script) {
    return Command{"/bin/sh", {"-c", std::move(script)}, std::nullopt, Output::Capture, {}};
}

// True when `pid` is no child of ours any more: reaped, not left as a zombie.
bool reaped(pid_t pid) {
    // `waitpid` gives 0 for a child that still runs and the pid for a zombie, so only -1 with
    // ECHILD proves that someone has already collected it. On a zombie this call collects it as a
    // side effect, so a second call would answer true.
    int raw = 0;
    return ::waitpid(pid, &raw, WNOHANG) == -1 && errno == ECHILD;
}

// Expects one number per line; `std::stoi` throws on a line that does not start with one.
std::set<int> fd_numbers(const std::string& listing) {
    std::set<int> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(std::stoi(line));
    return out;
}

// False both for an error of another type and for a process error of another kind.
bool is_process_error(const Error& e, process::ProcessError::Kind kind) {
    const auto* pe = e.get_if<process::ProcessError>();
    return pe && pe->kind == kind;
}

}  // namespace

TEST(Process, ArgumentsReachTheChildAsGivenWithoutAShell) {
    // The first entry is the format, which printf reuses for each argument after it, so every
    // argument ends up on its own line. A shell would have expanded `$HOME` and `*` and split at
    // `;`. The empty last argument must arrive too, hence the extra newline at the end of the
    // expected output.
    const std::vector<std::string> args = {"%s\n", "two words", "$HOME", "a;b", "'q'", "*", ""};
    auto r = process::run_captured(
        Command{"/usr/bin/printf", args, std::nullopt, Output::Capture, {}}, {}, LONG_LIMIT);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->out, "two words\n$HOME\na;b\n'q'\n*\n\n");
    EXPECT_TRUE(r->status.success());
}

TEST(Process, EnvironmentSettingsGoOverWhatTheChildInherits) {
    ASSERT_EQ(::setenv("VORN_TEST_SET", "ours", 1), 0);
    ASSERT_EQ(::setenv("VORN_TEST_KEPT", "kept", 1), 0);
    // This name begins with the whole of `VORN_TEST_SET`. An override that compared names without
    // the "=" would replace or drop it as well.
    ASSERT_EQ(::setenv("VORN_TEST_SET_LONGER", "other", 1), 0);
    Command c = sh("env | grep '^VORN_TEST_' | sort");
    // One setting replaces an inherited variable and one is new. The value "x=y" shows that only
    // the first "=" separates name and value.
    c.env = {{"VORN_TEST_SET", "theirs"}, {"VORN_TEST_NEW", "x=y"}};
    auto r = process::run_captured(c, {}, LONG_LIMIT);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    // `VORN_TEST_SET` appears once, with the new value: the inherited entry is replaced, not
    // joined by a second one.
    EXPECT_EQ(r->out,
              "VORN_TEST_KEPT=kept\nVORN_TEST_NEW=x=y\nVORN_TEST_SET=theirs\n"
              "VORN_TEST_SET_LONGER=other\n");
    // Without settings the child sees ours as they are.
    auto plain = process::run_captured(sh("echo \"$VORN_TEST_SET\""), {}, LONG_LIMIT);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->out, "ours\n");
    ::unsetenv("VORN_TEST_SET");
    ::unsetenv("VORN_TEST_KEPT");
    ::unsetenv("VORN_TEST_SET_LONGER");
}

// `read` fails at end of file, so the child prints "eof". With our own standard input passed on,
// it could wait for a terminal instead.
TEST(Process, StandardInputIsEmpty) {
    auto r =
        process::run_captured(sh("if read x; then echo got; else echo eof; fi"), {}, LONG_LIMIT);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->out, "eof\n");
}

TEST(Process, BothPipesAreReadTogether) {
    // The child fills standard error before it writes anything to standard output:
    // a parent that reads standard output to its end first waits forever.
    auto r = process::run_captured(
        sh("head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero; echo tail >&2"), {},
        LONG_LIMIT);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    // 1000000 zero bytes plus the 5 of "tail\n". Both amounts are far above what a pipe holds by
    // default, so the child blocks unless someone reads.
    EXPECT_EQ(r->err.size(), 1000005u);
    EXPECT_EQ(r->err.substr(1000000), "tail\n");
    EXPECT_EQ(r->out.size(), 700000u);
}

// The cap of 1000 limits what is kept, not what is read. If reading stopped there, the child would
// block on the remaining 299000 bytes and never reach its `echo done`.
TEST(Process, CapturedOutputIsCappedAndTheRestDrained) {
    auto r =
        process::run_captured(sh("head -c 300000 /dev/zero; echo done >&2"), {}, LONG_LIMIT, 1000);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->out.size(), 1000u);
    EXPECT_TRUE(r->out_truncated);
    EXPECT_EQ(r->err, "done\n");
    // Each stream has its own flag: standard error stayed below the cap.
    EXPECT_FALSE(r->err_truncated);
}

TEST(Process, ExitStatusTable) {
    struct Case {
        const char* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // A child ends either with a code or by a signal, so exactly one of the two is set in each
    // row. `$$` makes the shell signal itself.
    const Case cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"exit 255", 255, std::nullopt},
        {"kill -9 $$", std::nullopt, SIGKILL},
        {"kill -TERM $$", std::nullopt, SIGTERM},
    };
    for (const auto& c : cases) {
        auto r = process::run_captured(sh(c.script), {}, LONG_LIMIT);
        ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().debug();
        EXPECT_EQ(r->status.code(), c.code) << c.script;
        EXPECT_EQ(r->status.signal(), c.signal) << c.script;
        // A signal leaves no code, and an empty optional never equals 0, so a killed child does
        // not count as a success.
        EXPECT_EQ(r->status.success(), c.code == 0) << c.script;
    }
}

TEST(Process, TimeLimitKillsAChildThatHangs) {
    // The shell waits for its own child, which holds the pipes open as well.
    const auto started = std::chrono::steady_clock::now();
    // Killing the shell alone would leave `sleep` holding the pipes, and a reader waiting for
    // their end would stay for 600 seconds.
    auto r = process::run_captured(sh("echo begun; sleep 600"), {}, 300ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_process_error(r.error(), process::ProcessError::Kind::TimedOut))
        << r.error().debug();
    // Half of the sleep's 600 seconds: wide enough for a slow machine, yet it still tells a kill
    // from a child that ran to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);
}

TEST(Process, StopRequestKillsAndReapsTheChild) {
    test_support::TempDir tmp;
    const fs::path marker = tmp.path() / "started";
    std::stop_source stop;
    // `run_captured` blocks until the child ends, so it runs on another thread while this one
    // requests the stop.
    auto pending = std::async(std::launch::async, [&] {
        // `exec` keeps the process id, so the number written to the marker is that of the `sleep`
        // that has to be killed.
        return process::run_captured(sh("echo $$ > '" + marker.string() + "'; exec sleep 600"),
                                     stop.get_token(), LONG_LIMIT);
    });
    std::string pid_text;
    // Waits up to 12000 x 10 ms = 120 s. The shell creates the file before it writes to it, so
    // only the newline shows that the whole number is there.
    for (int i = 0; i < 12000 && pid_text.find('\n') == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        std::error_code ec;
        if (fs::exists(marker, ec)) pid_text = read_file(marker);
    }
    ASSERT_NE(pid_text.find('\n'), std::string::npos) << "the child never started";
    stop.request_stop();
    ASSERT_EQ(pending.wait_for(300s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), cancelled().display());
    // Checked after the call has returned: cancelling must also collect the child, not just signal
    // it.
    EXPECT_TRUE(reaped(std::stoi(pid_text)));
}

TEST(Process, ChildThatExitedIsNotWaitedForBeyondItsGrandchild) {
    // The grandchild keeps both pipes open; the call still ends with the child.
    auto r = process::run_captured(sh("sleep 600 & echo $!"), {}, LONG_LIMIT);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    // Guards the `std::stoi` below, which throws on empty text. The grandchild outlives the call,
    // so the test has to kill it by the id it printed.
    ASSERT_FALSE(r->out.empty());
    ::kill(std::stoi(r->out), SIGKILL);
    EXPECT_TRUE(r->status.success());
}

TEST(Process, DroppedOrKilledChildrenAreReaped) {
    pid_t dropped = -1;
    {
        auto child = process::Child::spawn(
            Command{"/bin/sleep", {"600"}, std::nullopt, Output::Discard, {}});
        ASSERT_TRUE(child.has_value()) << child.error().debug();
        dropped = child->pid();
        // Two layers: the outer value says that the query worked, the inner one holds the exit
        // status once there is one.
        auto now = child->try_wait();
        ASSERT_TRUE(now.has_value());
        EXPECT_FALSE(now->has_value()) << "still running";
    }
    // The scope above ended with the child still running, so its destructor must both kill and
    // reap it.
    EXPECT_TRUE(reaped(dropped));

    auto child =
        process::Child::spawn(Command{"/bin/sleep", {"600"}, std::nullopt, Output::Discard, {}});
    ASSERT_TRUE(child.has_value());
    // `kill` only sends the signal here; the `wait` after it collects the status, and SIGKILL
    // shows up there as the cause of the end.
    ASSERT_TRUE(child->kill().has_value());
    auto st = child->wait({}, LONG_LIMIT);
    ASSERT_TRUE(st.has_value()) << st.error().debug();
    EXPECT_EQ(st->signal(), SIGKILL);
    EXPECT_TRUE(child->reaped());
    // `pid()` still gives the old number after reaping, which lets the kernel be asked as well as
    // the object's own flag.
    EXPECT_TRUE(reaped(child->pid()));
    EXPECT_TRUE(child->kill().has_value()) << "killing an ended child is no error";
}

// Unlike `run_captured`, a `wait` that gives up leaves the child running, so the caller can wait
// again or decide to kill it.
TEST(Process, WaitEndsAtItsLimitAndOnStopWithoutKilling) {
    auto child =
        process::Child::spawn(Command{"/bin/sleep", {"600"}, std::nullopt, Output::Discard, {}});
    ASSERT_TRUE(child.has_value());
    auto timed = child->wait({}, 50ms);
    ASSERT_FALSE(timed.has_value());
    EXPECT_TRUE(is_process_error(timed.error(), process::ProcessError::Kind::TimedOut));
    std::stop_source stop;
    stop.request_stop();
    // No limit is given, so the stop request, made before the call, is the only thing that can end
    // this wait.
    auto stopped = child->wait(stop.get_token());
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().display(), cancelled().display());
    // An empty status after both failed waits proves that neither of them ended the child.
    auto still = child->try_wait();
    ASSERT_TRUE(still.has_value());
    EXPECT_FALSE(still->has_value());
}

TEST(Process, NoDescriptorOfOursReachesAChild) {
    // A descriptor opened without close-on-exec, and the pipes of another child
    // that is still running, must not show up in a later child.
    const int plain = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    // Its output is captured, so this process holds the ends of its pipes while the next child is
    // started.
    auto other = process::Child::spawn(sh("exec sleep 600"));
    ASSERT_TRUE(other.has_value());
    // The shell replaces `$$` with its own id, so the listing shows the descriptors of the process
    // that was spawned.
    auto r = process::run_captured(sh("ls /proc/$$/fd"), {}, LONG_LIMIT);
    ::close(plain);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    const auto fds = fd_numbers(r->out);
    EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << r->out;
    EXPECT_FALSE(fds.count(plain)) << r->out;
    // New descriptors take the lowest free numbers, so leaked pipes would most likely turn up in
    // this range.
    for (int fd = 3; fd < 10; ++fd) EXPECT_FALSE(fds.count(fd)) << "fd " << fd << ": " << r->out;
}

TEST(Process, LogFileGetsBothStreamsAndStartsEmpty) {
    test_support::TempDir tmp;
    const fs::path log = tmp.path() / "run.log";
    // Longer than nothing on purpose: if the log were appended to or only partly overwritten, this
    // text would remain in the result.
    write_file(log, "old content of an earlier run\n");
    Command c = sh("echo out; echo err >&2; pwd");
    c.output = Output::LogFile;
    c.log_file = log;
    c.cwd = tmp.path();
    auto child = process::Child::spawn(c);
    ASSERT_TRUE(child.has_value()) << child.error().debug();
    auto st = child->wait({}, LONG_LIMIT);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code(), 0);
    // Both streams must share one file position; with separate ones "err" would overwrite "out".
    // `canonical` resolves links in the temporary path, so that it matches the directory `pwd`
    // reports.
    EXPECT_EQ(read_file(log), "out\nerr\n" + fs::canonical(tmp.path()).string() + "\n");
}

// A log hard-linked to someone else's file is replaced by a fresh file; the other
// file keeps its content and its mode. The new log gets 0666 less the umask.
TEST(Process, LogFileHardLinkedElsewhereLeavesTheOtherFileAlone) {
    test_support::TempDir tmp;
    const fs::path other = tmp.path() / "precious.txt";
    write_file(other, "keep me");
    fs::permissions(other, fs::perms(0600));
    const fs::path log = tmp.path() / "run.log";
    fs::create_hard_link(other, log);
    // 0666 less 027 gives the 0640 checked below. The umask belongs to the whole process, so it is
    // put back right after the spawn, before any assertion can leave the test.
    const mode_t old_umask = ::umask(027);
    Command c = sh("echo fresh");
    c.output = Output::LogFile;
    c.log_file = log;
    auto child = process::Child::spawn(c);
    ::umask(old_umask);
    ASSERT_TRUE(child.has_value()) << child.error().debug();
    ASSERT_TRUE(child->wait({}, LONG_LIMIT).has_value());
    EXPECT_EQ(read_file(log), "fresh\n");
    EXPECT_EQ(read_file(other), "keep me");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A link count of 1 means that the log is a new file, no longer a second name for the other
    // one.
    EXPECT_EQ(st.st_nlink, 1u);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // no temporary file left beside them
}

TEST(Process, LogFileThatIsNoPlainFileIsRefused) {
    test_support::TempDir tmp;
    const fs::path target = tmp.path() / "elsewhere.txt";
    write_file(target, "keep");
    fs::create_symlink(target, tmp.path() / "link.log");
    fs::create_directory(tmp.path() / "dir.log");
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo.log").c_str(), 0644), 0);
    // The check has to come before any blocking open: opening a FIFO for writing waits until a
    // reader appears, and here none ever does.
    for (const char* name : {"link.log", "dir.log", "fifo.log"}) {
        Command c = sh("echo written");
        c.output = Output::LogFile;
        c.log_file = tmp.path() / name;
        auto child = process::Child::spawn(c);
        ASSERT_FALSE(child.has_value()) << name;
        EXPECT_TRUE(is_process_error(child.error(), process::ProcessError::Kind::LogFile)) << name;
    }
    // Writing through the link would have changed this file.
    EXPECT_EQ(read_file(target), "keep");
}

TEST(Process, ProgramThatCannotStartIsASpawnError) {
    test_support::TempDir tmp;
    write_file(tmp.path() / "not_executable", "#!/bin/sh\necho hi\n");
    fs::permissions(tmp.path() / "not_executable", fs::perms::owner_read | fs::perms::owner_write);
    // Three ways for the start to fail: no such file, a directory, and a file without execute
    // bits. Each must come back as an error of the call, not as the exit status of a child.
    for (const fs::path& p : {tmp.path() / "missing", tmp.path(), tmp.path() / "not_executable"}) {
        auto r = process::run_captured(Command{p, {}, std::nullopt, Output::Capture, {}});
        ASSERT_FALSE(r.has_value()) << p;
        // Root may run a file without execute bits only when some bit is set.
        EXPECT_TRUE(is_process_error(r.error(), process::ProcessError::Kind::Spawn))
            << p << ": " << r.error().debug();
    }
}

TEST(Process, FindExecutable) {
    test_support::TempDir tmp;
    const fs::path bin = tmp.path() / "bin";
    write_file(bin / "tool", "#!/bin/sh\n");
    fs::permissions(bin / "tool", fs::perms::owner_all);
    write_file(bin / "plain", "data");
    fs::permissions(bin / "plain", fs::perms::owner_read);
    fs::create_directory(bin / "adir");
    // PATH is replaced below by two empty entries, a directory that does not exist and then `bin`,
    // so the search has to carry on past entries that give nothing.
    const char* old = std::getenv("PATH");
    const std::string saved = old ? old : "";
    ::setenv("PATH", ("::" + tmp.path().string() + "/none:" + bin.string()).c_str(), 1);
    struct Case {
        std::string name;
        std::optional<fs::path> found;
    };
    // Only a regular file with execute permission counts. A directory is refused both by bare name
    // and by full path, although its own execute bits are set. A name with a slash is taken as a
    // path and not searched for.
    const Case cases[] = {
        {"tool", bin / "tool"},       {"plain", std::nullopt},
        {"adir", std::nullopt},       {"missing", std::nullopt},
        {"", std::nullopt},           {(bin / "tool").string(), bin / "tool"},
        {bin.string(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(process::find_executable(c.name), c.found) << c.name;
    ::setenv("PATH", saved.c_str(), 1);
}
