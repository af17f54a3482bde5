#include "shared/logs.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "shared/base/error.hpp"
#include "shared/base/file_io.hpp"

namespace shared::logs {

std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "TRACE";
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARN";
        case spdlog::level::err:
        case spdlog::level::critical:
            return "ERROR";
        default:
            return "OFF";
    }
}

namespace {

// The file and standard error behind one lock: a line reaches the file whole, and
// the copy for standard error is written after the lock is let go.
class FileAndStderrSink final : public spdlog::sinks::sink {
  public:
    explicit FileAndStderrSink(files::Fd fd) : fd_(std::move(fd)) {}

    void log(const spdlog::details::log_msg& msg) override {
        std::string line;
        {
            std::lock_guard lock(mutex_);
            line = fmt::format("{} - {}\n", level_name(msg.level),
                               std::string_view(msg.payload.data(), msg.payload.size()));
            // A failed write loses the record, never the program.
            (void)files::write_all(fd_.get(), line);
        }
        (void)files::write_all(STDERR_FILENO, line);
    }
    // A line for the file alone, for what has already gone to standard error.
    void write_file_only(std::string_view level, std::string_view message) {
        const std::string line = fmt::format("{} - {}\n", level, message);
        std::lock_guard lock(mutex_);
        (void)files::write_all(fd_.get(), line);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    std::mutex mutex_;
    files::Fd fd_;
};

std::shared_ptr<spdlog::sinks::dist_sink_mt>& dist() {
    static auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return d;
}

std::mutex registry_mutex;

// The log file's sink once it is open; it lives until the process ends.
std::atomic<FileAndStderrSink*> file_sink{nullptr};

void report_fatal(std::string_view message) {
    if (FileAndStderrSink* sink = file_sink.load()) sink->write_file_only("ERROR", message);
}

// What a path that is no regular file is, for the refusal.
std::string_view kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

Error not_a_regular_file(mode_t mode) {
    return Error::format("it is {}, not a regular file", kind_of(mode));
}

// Opens the log for appending. A named pipe, device or link there is refused, and
// never waited on: the open does not block and does not follow links.
Result<files::Fd> open_log_file(const std::filesystem::path& file) {
    files::Fd fd(::open(file.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0666));
    if (fd.get() < 0) {
        const std::error_code ec = files::last_os_error();
        struct stat st {};
        // A pipe without a reader (ENXIO) or a link (ELOOP) says more by what it is.
        if ((errno == ENXIO || errno == ELOOP) && ::lstat(file.c_str(), &st) == 0 &&
            !S_ISREG(st.st_mode))
            return fail(not_a_regular_file(st.st_mode));
        return fail(io_error(ec));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(io_error(files::last_os_error()));
    if (!S_ISREG(st.st_mode)) return fail(not_a_regular_file(st.st_mode));
    // Writes to a regular file block as usual.
    ::fcntl(fd.get(), F_SETFL, O_APPEND);
    return fd;
}

// Whether the filter variable asks for debug records anywhere, for one target or all:
// its "level" and "target=level" items, comma-separated.
bool filter_asks_for_debug() {
    const char* filter = std::getenv("SPDLOG_LEVEL");
    if (filter == nullptr) return false;
    std::string_view rest(filter);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (const std::size_t eq = item.find('='); eq != std::string_view::npos)
            item = item.substr(eq + 1);
        const auto level = spdlog::level::from_str(std::string(item));
        if (level <= spdlog::level::debug) return true;
    }
    return false;
}

// Read once with the filter; the targets' own loggers are made later, on first use.
std::atomic<bool> filter_wants_debug{false};

// An error's backtrace goes into its logged form only when some target logs debug
// records: at the default level it would add a screen of bare addresses to each error.
bool debug_records_wanted() {
    bool wanted = filter_wants_debug.load() || spdlog::get_level() <= spdlog::level::debug;
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        if (logger->level() <= spdlog::level::debug) wanted = true;
    });
    return wanted;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lock(registry_mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, dist());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::trace);
    spdlog::initialize_logger(logger);  // applies the levels from SPDLOG_LEVEL
    return logger;
}

Status setup_logger(const std::filesystem::path& file) {
    auto fd = open_log_file(file);
    if (!fd)
        return fail(std::move(fd).error().context(
            fmt::format("Failed to open log file {}", file.string())));
    auto sink = std::make_shared<FileAndStderrSink>(std::move(*fd));
    dist()->add_sink(sink);
    // Kept for the process's lifetime, as the file itself.
    static std::vector<std::shared_ptr<FileAndStderrSink>> keep;
    {
        std::lock_guard lock(registry_mutex);
        keep.push_back(sink);
    }
    file_sink.store(sink.get());
    set_fatal_reporter(&report_fatal);
    set_backtrace_filter(&debug_records_wanted);
    std::lock_guard lock(registry_mutex);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
    filter_wants_debug.store(filter_asks_for_debug());
    return {};
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    dist()->add_sink(std::move(sink));
}
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    dist()->remove_sink(sink);
}

}  // namespace shared::logs
