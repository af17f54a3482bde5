// Helpers of the HTTP and download tests: a server that never answers, a log
// recorder and a counting progress bar.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "shared/logs.hpp"
#include "shared/progress.hpp"

namespace net_test {

// A TCP socket listening on 127.0.0.1 at a port the kernel picks, given in `port`.
inline int listen_on_loopback(int backlog, int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd, backlog);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A socket on 127.0.0.1 that listens but never accepts: connections complete in
// the kernel's backlog, the request is sent, and no answer ever comes.
class SilentServer {
  public:
    SilentServer() { fd_ = listen_on_loopback(128, port_); }
    ~SilentServer() { ::close(fd_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Records what one log target writes, at every level, while it lives.
class LogCapture {
  public:
    struct Record {
        spdlog::level::level_enum level;
        std::string text;
    };

    explicit LogCapture(std::string target) : target_(std::move(target)) {
        logger_ = shared::logs::get(target_);
        old_level_ = logger_->level();
        logger_->set_level(spdlog::level::trace);
        sink_ = std::make_shared<Sink>(target_);
        shared::logs::add_sink(sink_);
    }
    ~LogCapture() {
        shared::logs::remove_sink(sink_);
        logger_->set_level(old_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const { return sink_->records(); }
    std::vector<std::string> texts(spdlog::level::level_enum level) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.level == level) out.push_back(r.text);
        return out;
    }
    std::size_t count(spdlog::level::level_enum level, const std::string& text) const {
        std::size_t n = 0;
        for (const auto& r : records()) n += r.level == level && r.text == text;
        return n;
    }

  private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
      public:
        explicit Sink(std::string target) : target_(std::move(target)) {}
        std::vector<Record> records() {
            std::lock_guard lock(this->mutex_);
            return records_;
        }

      protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != target_) return;
            records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

      private:
        std::string target_;
        std::vector<Record> records_;
    };

    std::string target_;
    std::shared_ptr<spdlog::logger> logger_;
    spdlog::level::level_enum old_level_;
    std::shared_ptr<Sink> sink_;
};

// What a capture holds at info level and above, each as "<level> - <text>".
inline std::vector<std::string> logged_lines(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.level >= spdlog::level::info)
            out.push_back(fmt::format("{} - {}", shared::logs::level_name(r.level), r.text));
    return out;
}

struct CountingProgress final : shared::progress::ProgressCounter {
    void set_length(std::uint64_t n) override {
        length = n;
        ++length_calls;
    }
    void inc(std::uint64_t d) override { position += d; }
    void finish() override { ++finishes; }
    std::atomic<std::uint64_t> length{0}, length_calls{0}, position{0}, finishes{0};
};

}  // namespace net_test
