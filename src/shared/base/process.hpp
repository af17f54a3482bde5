// The one way the launcher starts child processes.
//
// A child is started with posix_spawn from an argv (never through a shell), reads
// /dev/null as its standard input, and sees no descriptor of ours but the three it
// is given: every descriptor made here is close-on-exec and the child closes all
// others before exec, so one task's pipes never keep another task's child open.
// Every child is reaped: a Child that goes away while its process runs kills it
// and waits for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/file_io.hpp"

namespace shared::process {

namespace fs = std::filesystem;

// What happens to the child's standard output and standard error.
enum class Output {
    Capture,  // both into pipes that the parent reads (run_captured)
    LogFile,  // both into `log_file`, truncated first
    Discard,  // both into /dev/null
};

struct Command {
    // Started as given: no search along PATH (see find_executable).
    fs::path program;
    std::vector<std::string> args;  // argv[1...]
    std::optional<fs::path> cwd;
    Output output = Output::Discard;
    fs::path log_file;  // for Output::LogFile
    // The child leads a process group of its own, so a signal the terminal sends to
    // ours (Ctrl+C) does not reach it. Kills still signal only the child's pid.
    bool own_process_group = false;
    // The child leads a process group of its own and a kill ends that whole group, so
    // nothing it started (and left in its group) outlives it.
    bool kill_group = false;
    // Variables set in the child's environment, over what it inherits of ours.
    std::vector<std::pair<std::string, std::string>> env{};
};

// The raw wait status of an ended child.
struct ExitStatus {
    int raw = 0;

    bool success() const;
    // The exit code of a child that exited; none when a signal ended it.
    std::optional<int> code() const;
    // The signal that ended the child.
    std::optional<int> signal() const;
};

// A failure of this module, with the OS error where there is one.
struct ProcessError {
    enum class Kind { Spawn, LogFile, Wait, Kill, TimedOut };
    Kind kind;
    std::string program;
    std::error_code code;
};
std::string error_display(const ProcessError& e);
std::string error_debug(const ProcessError& e);

// A started child. Movable, not copyable.
class Child {
  public:
    // Starts `command`. For Output::Capture the pipes' read ends are kept in the
    // Child for run_captured; a Child spawned so and never read from can block its
    // process once a pipe is full, so use run_captured for that.
    [[nodiscard]] static Result<Child> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills a process that still runs, and reaps it.
    ~Child();

    pid_t pid() const { return pid_; }
    // True once the exit status has been collected.
    bool reaped() const { return status_.has_value(); }

    // The exit status if the child has ended, without waiting (WNOHANG).
    [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
    // Waits until the child ends; a stop request gives shared::cancelled(), the
    // passing of `limit` a TimedOut error. Either way the child keeps running.
    [[nodiscard]] Result<ExitStatus> wait(std::stop_token stop = {},
                                          std::optional<std::chrono::milliseconds> limit = {});
    // SIGKILL; a child that has already ended is no error.
    [[nodiscard]] Status kill();
    // Kills the child if it runs and waits for it.
    ExitStatus kill_and_reap();
    // Lets the process go on alone: it is neither killed nor reaped here. For a
    // restart, whose parent ends right after.
    void detach();

  private:
    friend struct CaptureAccess;
    Child() = default;
    void release();

    pid_t pid_ = -1;
    bool kill_group_ = false;
    std::string program_;
    std::optional<ExitStatus> status_;
    files::Fd out_fd_;
    files::Fd err_fd_;
};

// Kept of each captured stream; the rest is read and dropped so the child never
// blocks on a full pipe.
inline constexpr std::size_t DEFAULT_CAPTURE_LIMIT = 16u << 20;

struct Captured {
    ExitStatus status;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
};

// Starts `command` with both streams captured (its `output` is ignored), reads both
// pipes together and waits for the child. The call ends when the child has exited
// and its output is read: what a grandchild still holds open is not waited for.
// When `limit` passes or `stop` is requested first, the child is killed with its
// whole process group (see Command::kill_group) and reaped, and the result is a
// TimedOut error or shared::cancelled().
[[nodiscard]] Result<Captured> run_captured(Command command, std::stop_token stop = {},
                                            std::optional<std::chrono::milliseconds> limit = {},
                                            std::size_t capture_limit = DEFAULT_CAPTURE_LIMIT);

// An executable regular file for `name`: a name holding "/" is taken as a path;
// a bare name is looked up in the directories of PATH (empty entries skipped).
std::optional<fs::path> find_executable(std::string_view name);

}  // namespace shared::process
