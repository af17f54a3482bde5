// A fake HTTP server on 127.0.0.1 with a port of the system's choice.
//
// Add handlers on `http()` first, then `start()`. Every request is counted by
// path when it arrives.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace test_support {

class FakeServer {
  public:
    struct Options {
        // Connections answered at once; 0 keeps httplib's pool of 8 workers, each of which
        // waits out a connection's 5 s keep-alive before it takes the next one. A server
        // for the launcher's downloader (which opens dozens of connections) wants more.
        std::size_t workers = 0;
    };

    FakeServer();
    explicit FakeServer(Options options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    httplib::Server& http() { return server_; }
    void start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    std::size_t requests() const;
    std::size_t requests(const std::string& path) const;

    // Serves `body` for GET `path` with status 200.
    void serve(const std::string& path, std::string body,
               std::string content_type = "application/octet-stream");

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> counts_;
    std::size_t total_ = 0;
};

// Bodies by exact path that a test may change while the server runs; every other
// path is 404.
class BodyTable {
  public:
    // Answers the GETs that no earlier handler of `server` takes; call before its start().
    void attach(FakeServer& server, std::string content_type = "application/octet-stream");
    void put(const std::string& path, std::string body);
    std::vector<std::string> paths() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
};

// A TCP port on 127.0.0.1 that nothing listens on (bound, then closed).
int closed_port();

}  // namespace test_support
