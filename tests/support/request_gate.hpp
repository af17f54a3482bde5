// Answers of a fake server that a test may hold back, to keep a download or a fetch
// running while it looks at the screen. Every request is counted when it arrives,
// held or not, so a test can wait until the client is really waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "support/fake_server.hpp"

namespace test_support {

class RequestGate {
  public:
    // Answers GET `path` on `server` with the body last put for it; call before the
    // server's start().
    void serve(FakeServer& server, const std::string& path, std::string body,
               std::string content_type = "application/octet-stream");
    void put(const std::string& path, std::string body);

    void hold(const std::string& path);
    // Lets the held requests of `path` go on, or those of every path.
    void release(const std::string& path = {});

    // Requests that have arrived for `path`, or for every path.
    int arrivals(const std::string& path = {}) const;
    // Requests that have been answered for `path`, or for every path.
    int answered(const std::string& path = {}) const;
    // Waits until at least `n` requests have arrived for `path` (every path when empty).
    bool wait_arrivals(int n, const std::string& path = {});

  private:
    int count(const std::map<std::string, int>& counts, const std::string& path) const;

    // A held request is let go after this even if the test never releases it, so
    // that a failed test still ends.
    static constexpr std::chrono::seconds HOLD_LIMIT{120};
    static constexpr std::chrono::seconds WAIT_LIMIT{60};

    mutable std::mutex mutex_;
    std::condition_variable arrived_, released_;
    std::set<std::string> held_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, int> arrivals_, answered_;
};

}  // namespace test_support
