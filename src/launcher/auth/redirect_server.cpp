#include "launcher/auth/redirect_server.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "shared/base/file_io.hpp"

namespace launcher::auth::redirect_server {

namespace {

using Clock = std::chrono::steady_clock;

shared::Error os_error(const char* what) {
    return shared::io_error(shared::errno_code(errno), what);
}

using shared::files::Fd;

bool set_flags(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && fl >= 0 &&
           ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// A pipe that becomes readable when a stop is requested, so that every wait of the
// server (for a connection, a request, the room to write) ends at once.
class Waker {
  public:
    static shared::Result<std::unique_ptr<Waker>> make(std::stop_token stop) {
        int fds[2];
        if (::pipe(fds) != 0) return shared::fail(os_error("cannot make a pipe"));
        auto w = std::unique_ptr<Waker>(new Waker(Fd(fds[0]), Fd(fds[1])));
        if (!set_flags(fds[0]) || !set_flags(fds[1]))
            return shared::fail(os_error("cannot set up a pipe"));
        w->callback_.emplace(std::move(stop), [raw = w.get()] {
            const char c = 1;
            [[maybe_unused]] auto n = ::write(raw->write_.get(), &c, 1);
        });
        return w;
    }
    int fd() const { return read_.get(); }

  private:
    Waker(Fd r, Fd w) : read_(std::move(r)), write_(std::move(w)) {}
    Fd read_, write_;
    // Declared last: destroyed first, waiting for a callback that is running.
    std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// Waits until `fd` has `events`, the deadline passes or the waker fires.
bool wait_for(int fd, short events, Clock::time_point deadline, int wake_fd) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        const int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || p[1].revents != 0) return false;
        return (p[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// One accepted connection as cpp-httplib reads and writes it: every wait is bounded
// by the connection's deadline and the waker, and reading stops at the byte limit.
class ConnectionStream final : public httplib::Stream {
  public:
    ConnectionStream(int fd, Clock::time_point deadline, int wake_fd, std::size_t max_bytes)
        : fd_(fd), deadline_(deadline), wake_fd_(wake_fd), left_(max_bytes) {}

    void restart_deadline(std::chrono::milliseconds limit) { deadline_ = Clock::now() + limit; }

    bool is_readable() const override {
        return pos_ < buf_.size() || wait_for(fd_, POLLIN, deadline_, wake_fd_);
    }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, deadline_, wake_fd_); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ >= buf_.size()) {
            if (left_ == 0 || !wait_for(fd_, POLLIN, deadline_, wake_fd_)) return -1;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, left_), 0);
            if (n <= 0) return n;
            left_ -= static_cast<std::size_t>(n);
            buf_.assign(chunk, static_cast<std::size_t>(n));
            pos_ = 0;
        }
        const std::size_t n = std::min(size, buf_.size() - pos_);
        std::memcpy(ptr, buf_.data() + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            if (!wait_for(fd_, POLLOUT, deadline_, wake_fd_)) return -1;
            const ssize_t n = ::send(fd_, ptr + done, size - done, SEND_FLAGS);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return -1;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(done);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

  private:
    template <class F>
    void address(F get, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (get(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) ip = text;
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) ip = text;
            port = ntohs(v6->sin6_port);
        }
    }

    int fd_;
    Clock::time_point deadline_;
    int wake_fd_;
    std::size_t left_;
    std::string buf_;
    std::size_t pos_ = 0;
};

// cpp-httplib's request handling, run on a connection that we accepted ourselves.
class Processor final : public httplib::Server {
  public:
    bool serve(httplib::Stream& stream) {
        bool closed = false;
        return process_request(stream, /*close_connection=*/true, closed, nullptr);
    }
};

// Ends our side and reads what the client still sends until it closes, so that
// unread request bytes do not make the system reset the connection under a reply
// the client has not read yet.
void close_gently(Fd fd, Clock::time_point deadline, int wake_fd) {
    ::shutdown(fd.get(), SHUT_WR);
    const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
    std::size_t drained = 0;
    char sink[4096];
    while (drained < 64 * 1024 && wait_for(fd.get(), POLLIN, until, wake_fd)) {
        const ssize_t n = ::recv(fd.get(), sink, sizeof sink, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
    }
}

// Ports tried when another process already holds [::1] at the port given to us.
constexpr int PORT_ATTEMPTS = 16;

// [::1] at `port`: the listener, none when the machine has no IPv6 loopback, or
// the error (`in_use` when another socket holds it).
shared::Result<std::optional<Fd>> listen_v6(int port, bool& in_use) {
    in_use = false;
    Fd fd(::socket(AF_INET6, SOCK_STREAM, 0));
    if (fd.get() < 0) {
        if (errno == EAFNOSUPPORT) return std::optional<Fd>();
        return shared::fail(os_error("cannot open the sign-in redirect listener on [::1]"));
    }
    const int one = 1;
    if (!set_flags(fd.get()) ||
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
        return shared::fail(os_error("cannot set up the sign-in redirect listener on [::1]"));
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        in_use = errno == EADDRINUSE;
        if (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT) return std::optional<Fd>();
        return shared::fail(os_error("cannot listen for the sign-in redirect on [::1]"));
    }
    if (::listen(fd.get(), 16) != 0)
        return shared::fail(os_error("cannot listen for the sign-in redirect on [::1]"));
    return std::optional<Fd>(std::move(fd));
}

}  // namespace

shared::Result<RedirectServer> RedirectServer::open(Limits limits) {
    for (int attempt = 1;; ++attempt) {
        Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        if (fd.get() < 0)
            return shared::fail(os_error("cannot open the sign-in redirect listener"));
        if (!set_flags(fd.get()))
            return shared::fail(os_error("cannot set up the sign-in redirect listener"));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd.get(), 16) != 0)
            return shared::fail(os_error("cannot listen for the sign-in redirect on 127.0.0.1"));
        socklen_t len = sizeof addr;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return shared::fail(os_error("cannot read the sign-in redirect listener's address"));
        const int port = ntohs(addr.sin_port);
        bool in_use = false;
        auto v6 = listen_v6(port, in_use);
        if (!v6) {
            // Someone holds [::1] at this port and would get redirects meant for us:
            // another port, then.
            if (in_use && attempt < PORT_ATTEMPTS) continue;
            return shared::fail(std::move(v6).error());
        }
        Fd fd6 = *v6 ? std::move(**v6) : Fd();
        return RedirectServer(std::move(fd), std::move(fd6), port, limits);
    }
}

RedirectServer::RedirectServer(RedirectServer&& other) noexcept
    : fd_(std::move(other.fd_)),
      fd6_(std::move(other.fd6_)),
      port_(other.port_),
      limits_(other.limits_) {}

RedirectServer::~RedirectServer() = default;

shared::Result<bool> RedirectServer::serve(const Handler& handle,
                                           std::chrono::milliseconds wait_limit,
                                           std::stop_token stop) {
    if (fd_.get() < 0) return shared::fail("the sign-in redirect listener is closed");
    std::unique_ptr<Waker> waker = TRY(Waker::make(stop));

    Processor processor;
    processor.set_payload_max_length(limits_.max_request_bytes);
    bool done = false;
    bool answered = false;
    bool typed = false;  // the handler's reply named its own content type
    ConnectionStream* current = nullptr;
    processor.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        Reply reply = handle(IncomingRequest{req.method, req.target}, done);
        answered = true;
        res.status = reply.status;
        for (auto& [k, v] : reply.headers) res.set_header(k, v);
        typed = res.has_header("Content-Type");
        res.body = std::move(reply.body);
        // The handler may have waited on a service: writing gets a fresh limit.
        if (current != nullptr) current->restart_deadline(limits_.connection_timeout);
        return httplib::Server::HandlerResponse::Handled;
    });
    // cpp-httplib labels every body "text/plain" on its way out; a reply carries only
    // the headers its handler gave it (besides length, date and connection).
    processor.set_post_routing_handler([&](const httplib::Request&, httplib::Response& res) {
        if (!typed) res.headers.erase("Content-Type");
    });

    struct Connection {
        Fd fd;
        Clock::time_point deadline;
    };
    std::vector<Connection> open;
    auto wait_deadline = Clock::now() + wait_limit;
    for (;;) {
        if (stop.stop_requested()) return shared::fail(shared::cancelled());
        const auto now = Clock::now();
        std::erase_if(open, [&](const Connection& c) { return c.deadline <= now; });
        // Idle connections never hold the wait past its limit.
        if (now >= wait_deadline) return false;

        auto next = wait_deadline;
        for (const auto& c : open) next = std::min(next, c.deadline);

        std::vector<pollfd> fds;
        fds.push_back({waker->fd(), POLLIN, 0});
        fds.push_back({fd_.get(), POLLIN, 0});
        // Without an IPv6 listener the slot waits on nothing (poll skips a negative fd).
        fds.push_back({fd6_.get(), POLLIN, 0});
        for (const auto& c : open) fds.push_back({c.fd.get(), POLLIN, 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
        const int n = ::poll(fds.data(), fds.size(),
                             static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return shared::fail(os_error("cannot wait for the sign-in redirect"));
        if (fds[0].revents != 0) continue;  // stopped: reported at the top

        for (int listener : {1, 2}) {
            if (fds[listener].revents == 0) continue;
            Fd conn(::accept(fds[listener].fd, nullptr, nullptr));
            if (conn.get() < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                    errno != ECONNABORTED)
                    return shared::fail(os_error("cannot accept a sign-in redirect connection"));
            } else if (set_flags(conn.get()) && limits_.max_connections > 0) {
#ifdef SO_NOSIGPIPE
                const int one = 1;
                ::setsockopt(conn.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
                // Every open connection has sent nothing yet (one that sends is served
                // at once): the oldest makes room, so idle connections cannot lock out
                // the browser's redirect.
                if (open.size() >= limits_.max_connections) open.erase(open.begin());
                open.push_back({std::move(conn), Clock::now() + limits_.connection_timeout});
            }
        }

        // Only the connections that were polled and are still open; one accepted just
        // now comes next time.
        for (std::size_t j = 3; j < fds.size(); ++j) {
            if (fds[j].revents == 0) continue;
            const auto it = std::find_if(open.begin(), open.end(), [&](const Connection& c) {
                return c.fd.get() == fds[j].fd;
            });
            if (it == open.end()) continue;  // made room for a newer one
            const auto i = static_cast<std::size_t>(it - open.begin());
            Connection c = std::move(open[i]);
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
            ConnectionStream stream(c.fd.get(), c.deadline, waker->fd(), limits_.max_request_bytes);
            current = &stream;
            answered = false;
            try {
                (void)processor.serve(stream);
            } catch (...) {
                // A connection that breaks cpp-httplib is one that delivered nothing.
            }
            current = nullptr;
            close_gently(std::move(c.fd), Clock::now() + limits_.connection_timeout, waker->fd());
            if (done) return true;
            if (answered) wait_deadline = Clock::now() + wait_limit;
            break;  // the set changed: wait again
        }
    }
}

}  // namespace launcher::auth::redirect_server
