#include "shared/logs.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "shared/error.hpp"
#include "shared/file_io.hpp"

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
    explicit FileAndStderrSink(int fd) : fd_(fd) {}

    void log(const spdlog::details::log_msg& msg) override {
        std::string line;
        {
            std::lock_guard lock(mutex_);
            line = fmt::format("{} - {}\n", level_name(msg.level),
                               std::string_view(msg.payload.data(), msg.payload.size()));
            // A failed write loses the record, never the program.
            (void)files::write_all(fd_, line);
        }
        (void)files::write_all(STDERR_FILENO, line);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  private:
    std::mutex mutex_;
    int fd_;
};

std::shared_ptr<spdlog::sinks::dist_sink_mt>& dist() {
    static auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return d;
}

std::mutex registry_mutex;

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
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(io_error(std::error_code(errno, std::generic_category()))
                        .context(fmt::format("Failed to open log file {}", file.string())));
    }
    dist()->add_sink(std::make_shared<FileAndStderrSink>(fd));
    std::lock_guard lock(registry_mutex);
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
    return {};
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    dist()->add_sink(std::move(sink));
}
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    dist()->remove_sink(sink);
}

}  // namespace shared::logs
