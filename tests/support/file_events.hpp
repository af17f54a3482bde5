// What happened to the files of a directory (or to one file), through inotify: opens
// and replacements, counted from the kernel's own record of each, which it queues at
// the call itself, so no waiting is needed after the operation.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace test_support {

class FileEvents {
  public:
    // Watches `path` for the events of `mask` (IN_OPEN, IN_MOVED_TO, ...).
    explicit FileEvents(const std::filesystem::path& path,
                        std::uint32_t mask = IN_OPEN | IN_MOVED_TO)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          watch_(fd_ >= 0 ? ::inotify_add_watch(fd_, path.c_str(), mask) : -1) {}
    ~FileEvents() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileEvents(const FileEvents&) = delete;
    FileEvents& operator=(const FileEvents&) = delete;

    bool ok() const { return fd_ >= 0 && watch_ >= 0; }

    // The events of `event` on `name` (empty: the watched file itself) since the last
    // call to take, which forgets them.
    int count(std::uint32_t event, const std::string& name = {}) {
        drain();
        auto it = seen_.find({event, name});
        return it == seen_.end() ? 0 : it->second;
    }
    void take() {
        drain();
        seen_.clear();
    }

  private:
    void drain() {
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = e->len ? std::string(e->name) : std::string();
                for (std::uint32_t bit : {std::uint32_t(IN_OPEN), std::uint32_t(IN_MOVED_TO),
                                          std::uint32_t(IN_CLOSE_WRITE)})
                    if (e->mask & bit) ++seen_[{bit, name}];
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    int fd_;
    int watch_;
    std::map<std::pair<std::uint32_t, std::string>, int> seen_;
};

}  // namespace test_support
