// A small HTTP server on the loopback interface that receives a browser's redirect
// during a sign-in.
//
// It listens on 127.0.0.1, and on [::1] at the same port where the machine has an
// IPv6 loopback (the redirect names "localhost", which may resolve to either, and no
// other process may hold the other one), on a port of the system's choice, and serves on the
// calling thread: requests are parsed and answered by cpp-httplib, one at a time, on
// connections without keep-alive. Browsers open spare connections that never carry
// a request, so an idle connection is only closed when it has not delivered its
// request within the connection limit; it never blocks another one. When the
// connection limit is full, the oldest idle connection makes room for a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "shared/base/error.hpp"
#include "shared/base/file_io.hpp"
#include "shared/http/request.hpp"

namespace launcher::auth::redirect_server {

struct Limits {
    // From acceptance until the whole request has arrived, and again for writing
    // the reply.
    std::chrono::milliseconds connection_timeout{std::chrono::seconds(10)};
    // Bytes read from one connection, request line, headers and body together.
    std::size_t max_request_bytes = 64 * 1024;
    // Connections open at once; past it the oldest idle one is closed.
    std::size_t max_connections = 16;
};

struct IncomingRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
};

struct Reply {
    int status = 200;
    shared::http::Headers headers;
    std::string body;
};

// Answers one request; sets `done` when the wait is over.
using Handler = std::function<Reply(const IncomingRequest& request, bool& done)>;

class RedirectServer {
  public:
    // Binds 127.0.0.1 with port 0, and [::1] with the same port when the machine has
    // it; the sockets are closed with the object.
    [[nodiscard]] static shared::Result<RedirectServer> open(Limits limits = {});
    RedirectServer(RedirectServer&& other) noexcept;
    RedirectServer& operator=(RedirectServer&&) = delete;
    RedirectServer(const RedirectServer&) = delete;
    ~RedirectServer();

    int port() const { return port_; }

    // Serves until `handle` sets `done` (true), or until `wait_limit` passes (false),
    // whatever connections are open. The limit starts again after every answered request.
    // A stop request ends it at once with the cancellation error. Every connection
    // it accepted is closed when it returns.
    [[nodiscard]] shared::Result<bool> serve(const Handler& handle,
                                             std::chrono::milliseconds wait_limit,
                                             std::stop_token stop);

  private:
    RedirectServer(shared::files::Fd fd, shared::files::Fd fd6, int port, Limits limits)
        : fd_(std::move(fd)), fd6_(std::move(fd6)), port_(port), limits_(limits) {}
    shared::files::Fd fd_;
    shared::files::Fd fd6_;  // the IPv6 loopback listener, or none
    int port_ = 0;
    Limits limits_;
};

}  // namespace launcher::auth::redirect_server
