/*
 * Starts programs with posix_spawn, waits for them or kills them, and can collect what they print.
 * Child::spawn turns a Command into argument and environment arrays, file actions and attributes,
 * and returns a Child that owns the pid and the read ends of its pipes. Until a status is stored
 * or the child is detached, the owner must reap it, so release() kills a child still running.
 * run_captured builds on this: one poll loop drains both pipes, watches a wake pipe for stop
 * requests and checks the time limit. find_executable stands apart and searches PATH.
 */
#include "shared/base/process.hpp"
#include "shared/base/target.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "shared/base/cancel.hpp"
#include "shared/base/file_io.hpp"
#include "shared/base/text.hpp"

extern char** environ;

namespace shared::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a wait sleeps between two looks at a child at most; a stop request
// wakes it at once.
constexpr milliseconds MAX_WAIT_STEP{50};
// How long the pipes are watched before the child itself is looked at again.
constexpr milliseconds POLL_SLICE{100};

// With `err` 0 the error carries no code, as for a time limit, where no system call failed.
Error process_error(ProcessError::Kind kind, const std::string& program, int err = 0) {
    return Error(ProcessError{kind, program, err ? errno_code(err) : std::error_code{}});
}

using files::Fd;

// Both ends close-on-exec from the start, so a spawn on another thread never
// inherits them.
int make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
#if !VORN_TARGET_MACOS
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
#else
    // macOS has no pipe2; its spawns close every unmapped descriptor anyway.
    if (::pipe(fds) != 0) return errno;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    // Reached only on success, so after a failure both ends are as the caller passed them. The
    // result is 0 or the errno value.
    read_end = Fd(fds[0]);
    write_end = Fd(fds[1]);
    return 0;
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The log file: never through a link, never a FIFO or device (which could block
// the child), and a fresh file at every run, so a log hard-linked to another file
// never empties that file.
Result<Fd> open_log(const fs::path& path, const std::string& program) {
    // lstat looks at the link itself, so a link to a regular file is refused with EINVAL as well.
    // When nothing exists at the path, lstat fails and the file is simply created.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail(process_error(ProcessError::Kind::LogFile, program, EINVAL));
    auto fd = files::create_replacing(path, 0666);
    if (!fd) {
        // An error without a system code is reported as EIO, since 0 would mean that no code is
        // known.
        const auto* io = fd.error().get_if<IoError>();
        return fail(process_error(ProcessError::Kind::LogFile, program,
                                  io && io->code ? io->code.value() : EIO));
    }
    return std::move(*fd);
}

// Ties the two spawn structures to a scope, so that each early return in Child::spawn frees them.
// Copying is off because two owners would destroy the same structures twice.
struct SpawnParts {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnParts() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnParts() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnParts(const SpawnParts&) = delete;
    SpawnParts& operator=(const SpawnParts&) = delete;
};

}  // namespace

std::string error_display(const ProcessError& e) {
    const std::string why = e.code ? e.code.message() : std::string();
    switch (e.kind) {
        case ProcessError::Kind::Spawn:
            return fmt::format("Failed to start {}: {}", e.program, why);
        case ProcessError::Kind::LogFile:
            return fmt::format("Failed to open the output file of {}: {}", e.program, why);
        case ProcessError::Kind::Wait:
            return fmt::format("Failed to wait for {}: {}", e.program, why);
        case ProcessError::Kind::Kill:
            return fmt::format("Failed to stop {}: {}", e.program, why);
        case ProcessError::Kind::TimedOut:
            return fmt::format("{} did not end within its time limit", e.program);
    }
    return "process error";
}

std::string error_debug(const ProcessError& e) {
    // Indexed by the number of the kind, so the order here must follow the order of the
    // enumerators.
    static constexpr const char* names[] = {"Spawn", "LogFile", "Wait", "Kill", "TimedOut"};
    return fmt::format("ProcessError::{}({:?}, {})", names[static_cast<int>(e.kind)], e.program,
                       e.code ? e.code.message() : std::string("-"));
}

// `raw` is the status word of waitpid, not an exit code. A child ended by a signal has no exit
// code and so never counts as a success.
bool ExitStatus::success() const {
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}
std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}
// A child that exits with 3 gives 3 from code() and nothing here; one ended by SIGKILL gives
// nothing there and 9 here.
std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}

// Prepares everything in the parent first, so a failing pipe or log file returns before any
// process exists. The write ends and the log descriptor are locals: they close on return, and end
// of file on a pipe then depends only on the processes that inherited it.
Result<Child> Child::spawn(const Command& command) {
    const std::string program = command.program.string();
    std::vector<std::string> words;
    words.reserve(command.args.size() + 1);
    words.push_back(program);
    words.insert(words.end(), command.args.begin(), command.args.end());
    // argv holds pointers into `words`, so `words` must be complete before this point and stay
    // unchanged until the spawn; growing it could move the strings.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> settings;
    std::vector<char*> envp;
    // Without settings of its own the child gets the launcher's environment as it is, and `envp`
    // stays empty to mark that case.
    if (!command.env.empty()) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const auto set_here = [&](const auto& kv) {
                // The name must be followed directly by '='. With PATH set by the command,
                // "PATH=/bin" is dropped, while "PATHS=x" stays because an 'S' follows. The size
                // test comes first to keep the index within the entry.
                return entry.size() > kv.first.size() && entry.starts_with(kv.first) &&
                       entry[kv.first.size()] == '=';
            };
            if (std::none_of(command.env.begin(), command.env.end(), set_here)) envp.push_back(*e);
        }
        // All settings are built before the first pointer is taken, for the same reason as with
        // argv.
        for (const auto& [name, value] : command.env) settings.push_back(name + "=" + value);
        for (auto& s : settings) envp.push_back(s.data());
        envp.push_back(nullptr);
    }

    SpawnParts parts;
    auto& fa = parts.actions;
    Fd out_r, out_w, err_r, err_w, log;
    // File actions run in the child in the order they are added. Standard input comes from
    // /dev/null, so a child that reads it gets end of file at once instead of waiting.
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    switch (command.output) {
        case Output::Capture:
            if (int e = make_pipe(out_r, out_w))
                return fail(process_error(ProcessError::Kind::Spawn, program, e));
            if (int e = make_pipe(err_r, err_w))
                return fail(process_error(ProcessError::Kind::Spawn, program, e));
            // dup2 leaves the copy without close-on-exec, so descriptors 1 and 2 survive into the
            // program while the original pipe ends do not.
            posix_spawn_file_actions_adddup2(&fa, out_w.get(), STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&fa, err_w.get(), STDERR_FILENO);
            break;
        case Output::LogFile:
            log = TRY(open_log(command.log_file, program));
            posix_spawn_file_actions_adddup2(&fa, log.get(), STDOUT_FILENO);
            // Both streams share one open file and thus one write position, so neither overwrites
            // the other's text.
            posix_spawn_file_actions_adddup2(&fa, log.get(), STDERR_FILENO);
            break;
        case Output::Discard:
            posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
            break;
    }
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&fa, command.cwd->c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Also what other code opened without close-on-exec stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
#endif

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if VORN_TARGET_MACOS
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    // kill_group needs a group of its own too, because kill() signals the group numbered by the
    // child's pid.
    if (command.own_process_group || command.kill_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&parts.attr, 0);  // a new group, numbered by its pid
    }
    posix_spawnattr_setflags(&parts.attr, flags);
    // A signal mask is inherited by the new program, so without an empty one the child would keep
    // whatever the spawning thread has blocked.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&parts.attr, &none);
    // Signals the launcher may ignore or handle go back to their defaults.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&parts.attr, &defaults);

    pid_t pid = -1;
    // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &parts.attr, argv.data(),
                                 envp.empty() ? environ : envp.data());
    if (rc != 0) return fail(process_error(ProcessError::Kind::Spawn, program, rc));

    Child child;
    child.pid_ = pid;
    child.kill_group_ = command.kill_group;
    child.program_ = program;
    child.out_fd_ = std::move(out_r);
    child.err_fd_ = std::move(err_r);
    return child;
}

// The source's pid becomes -1, so its destructor neither kills nor reaps the process. The status
// is exchanged because a moved-from optional would still hold a value.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      kill_group_(other.kill_group_),
      program_(std::move(other.program_)),
      status_(std::exchange(other.status_, std::nullopt)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held so far is killed and reaped first; overwriting its pid would leave it
        // running with no owner.
        release();
        pid_ = std::exchange(other.pid_, -1);
        kill_group_ = other.kill_group_;
        program_ = std::move(other.program_);
        status_ = std::exchange(other.status_, std::nullopt);
        out_fd_ = std::move(other.out_fd_);
        err_fd_ = std::move(other.err_fd_);
    }
    return *this;
}

Child::~Child() {
    release();
}

// The pid is above 0 only while a process is owned, and a stored status means it is already
// reaped, so only a child still owed a wait is killed.
void Child::release() {
    out_fd_.reset();
    err_fd_.reset();
    if (pid_ > 0 && !status_) kill_and_reap();
    pid_ = -1;
}

// Gives the process up without a signal: with pid -1, release() has nothing left to do and the
// child runs on. Its output can no longer be read here.
void Child::detach() {
    out_fd_.reset();
    err_fd_.reset();
    pid_ = -1;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    // Once reaped, the pid may belong to another process, so later calls answer from the stored
    // status and never ask the system again.
    if (status_) return status_;
    for (;;) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = ExitStatus{raw};
            return status_;
        }
        // 0 means the child is still running, which is an empty optional and not an error.
        if (r == 0) return std::optional<ExitStatus>();
        if (errno == EINTR) continue;
        return fail(process_error(ProcessError::Kind::Wait, program_, errno));
    }
}

Result<ExitStatus> Child::wait(std::stop_token stop, std::optional<milliseconds> limit) {
    // A plain time point, read only with a limit: GCC cannot follow an optional one here.
    const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    Clock::duration step = milliseconds(1);
    for (;;) {
        // The child is looked at before the stop request and the limit, so one that has already
        // ended yields its status even when the time is up. A limit of zero therefore still gives
        // one look.
        if (auto st = TRY(try_wait())) return *st;
        if (stop.stop_requested()) return fail(cancelled());
        Clock::duration pause = step;
        if (limit) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero())
                return fail(process_error(ProcessError::Kind::TimedOut, program_));
            pause = std::min(pause, left);
        }
        sleep_for(stop, pause);
        // The pauses are 1, 2, 4, 8, 16, 32 and then 50 ms: a short program is noticed quickly and
        // a long one costs few wakeups.
        step = std::min<Clock::duration>(step * 2, MAX_WAIT_STEP);
    }
}

Status Child::kill() {
    // A child that is reaped, detached or moved away gets no signal, as its number may no longer
    // be ours.
    if (status_ || pid_ <= 0) return {};
    // An ended but unreaped child is still a zombie of ours, so the pid cannot
    // have been reused, nor its group's number.
    if (::kill(kill_group_ ? -pid_ : pid_, SIGKILL) != 0 && errno != ESRCH)
        return fail(process_error(ProcessError::Kind::Kill, program_, errno));
    return {};
}

ExitStatus Child::kill_and_reap() {
    if (status_) return *status_;
    if (pid_ <= 0) return ExitStatus{};
    (void)kill();
    int raw = 0;
    pid_t r;
    // Blocks until the process is gone. A signal arriving in this process only interrupts the
    // call, so it is repeated; otherwise a zombie would remain.
    do {
        r = ::waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    status_ = ExitStatus{r == pid_ ? raw : 0};
    return *status_;
}

// Lends the raw descriptors to run_captured while the Child keeps owning them, so they are valid
// only as long as it lives.
struct CaptureAccess {
    static int out(Child& c) { return c.out_fd_.get(); }
    static int err(Child& c) { return c.err_fd_.get(); }
    static const std::string& program(Child& c) { return c.program_; }
};

namespace {

// One captured pipe. `buffer` and `truncated` point into the Captured result, which must stay in
// place while the stream is read.
struct Stream {
    int fd;
    std::string* buffer;
    bool* truncated;
    bool open = true;
};

// Reads what the pipe holds now; false once it is closed.
void read_available(Stream& s, std::size_t limit, std::size_t max_bytes = SIZE_MAX) {
    char chunk[65536];
    std::size_t taken = 0;
    while (s.open && taken < max_bytes) {
        const ssize_t n = ::read(s.fd, chunk, sizeof chunk);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            // Text beyond the limit is still read but dropped, so the child never blocks on a full
            // pipe. With a limit of 10, 8 bytes held and 5 read, room is 2: two bytes are kept and
            // `truncated` is set.
            const std::size_t room = limit - std::min(limit, s.buffer->size());
            s.buffer->append(chunk, std::min(room, static_cast<std::size_t>(n)));
            if (static_cast<std::size_t>(n) > room) *s.truncated = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is empty for now but still has a writer, so the stream stays open. This needs a
        // nonblocking descriptor; a blocking one would hang here.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        s.open = false;  // end of file or a broken pipe
    }
}

}  // namespace

// Returns the status and output of a child that ended by itself, whatever its exit code. On a
// stop, a passed limit or a failed call, the child's group is killed and the text read so far is
// discarded.
Result<Captured> run_captured(Command command, std::stop_token stop,
                              std::optional<milliseconds> limit, std::size_t capture_limit) {
    command.output = Output::Capture;
    command.kill_group = true;
    Fd wake_r, wake_w;
    if (int e = make_pipe(wake_r, wake_w))
        return fail(process_error(ProcessError::Kind::Spawn, command.program.string(), e));
    // The stop callback writes to this end on the thread that requests the stop, which must not be
    // held up.
    set_nonblocking(wake_w.get());
    Child child = TRY(Child::spawn(command));
    const std::string& program = CaptureAccess::program(child);

    Captured out;
    Stream streams[2] = {{CaptureAccess::out(child), &out.out, &out.out_truncated},
                         {CaptureAccess::err(child), &out.err, &out.err_truncated}};
    // Only our read ends become nonblocking. The write ends have flags of their own, so the child
    // still sees ordinary blocking output.
    for (auto& s : streams) set_nonblocking(s.fd);

    // Declared after the wake pipe and so destroyed before it: the callback can never write to a
    // closed or reused descriptor.
    std::stop_callback wake(stop, [fd = wake_w.get()] {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    });
    const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();

    for (;;) {
        if (stop.stop_requested()) {
            child.kill_and_reap();
            return fail(cancelled());
        }
        milliseconds slice = POLL_SLICE;
        if (limit) {
            // Rounded up, so that 0.4 ms left becomes 1 ms; rounding down would give 0 and end the
            // run too early.
            const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
            if (left <= milliseconds::zero()) {
                child.kill_and_reap();
                return fail(process_error(ProcessError::Kind::TimedOut, program));
            }
            slice = std::min(slice, left);
        }
        // A child may close both outputs and keep running. With no pipe left to watch, it is
        // waited for one slice at a time when there is a limit, otherwise until it ends or a stop
        // is requested.
        if (!streams[0].open && !streams[1].open) {
            auto status = child.wait(stop, limit ? std::optional(slice) : std::nullopt);
            if (status) {
                out.status = *status;
                return out;
            }
            if (const auto* pe = status.error().get_if<ProcessError>();
                pe && pe->kind == ProcessError::Kind::TimedOut)
                continue;  // the loop head decides on the whole limit
            child.kill_and_reap();
            return fail(std::move(status).error());
        }

        pollfd fds[3];
        nfds_t n = 0;
        // Maps each poll slot back to its stream: once standard output is closed, slot 0 is
        // standard error. The wake pipe comes last and is never read, since the loop head sees the
        // stop itself.
        Stream* polled[2] = {nullptr, nullptr};
        for (auto& s : streams)
            if (s.open) {
                polled[n] = &s;
                fds[n++] = {s.fd, POLLIN, 0};
            }
        const nfds_t streams_polled = n;
        fds[n++] = {wake_r.get(), POLLIN, 0};
        const int r = ::poll(fds, n, static_cast<int>(slice.count()));
        if (r < 0 && errno != EINTR) {
            // Saved first, because killing and reaping make system calls that can overwrite errno.
            const int e = errno;
            child.kill_and_reap();
            return fail(process_error(ProcessError::Kind::Wait, program, e));
        }
        // Any event leads to a read, not just POLLIN: a closed pipe may report only a hangup, and
        // the read then finds the end of file and closes the stream.
        for (nfds_t i = 0; r > 0 && i < streams_polled; ++i)
            if (fds[i].revents != 0) read_available(*polled[i], capture_limit);

        // Output the child wrote before it exited is in the pipes by now; what a
        // grandchild may still write is not waited for.
        auto ended = child.try_wait();
        if (!ended) {
            child.kill_and_reap();
            return fail(std::move(ended).error());
        }
        if (*ended) {
            // Bounded to about 4 MiB a stream, because a surviving grandchild that keeps writing
            // could otherwise hold this read forever.
            for (auto& s : streams) read_available(s, capture_limit, 4u << 20);
            out.status = **ended;
            return out;
        }
    }
}

std::optional<fs::path> find_executable(std::string_view name) {
    const auto runnable = [](const fs::path& p) {
        struct stat st {};
        // stat follows links, so a link to a program counts. Directories can pass the X_OK test
        // too, hence the check for a regular file.
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    // A zero byte would cut the path short in the system calls, so a different file would be
    // tested than the one named.
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    // A name with a slash is taken as a path as it stands and never looked up in PATH.
    if (name.find('/') != std::string_view::npos) {
        fs::path p{std::string(name)};
        if (runnable(p)) return p;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    for (std::string_view dir : text::split(path, ':')) {
        // A shell reads an empty entry as the current directory; here it is skipped, so PATH never
        // leads there by that route.
        if (dir.empty()) continue;
        fs::path candidate = fs::path(std::string(dir)) / std::string(name);
        if (runnable(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace shared::process
