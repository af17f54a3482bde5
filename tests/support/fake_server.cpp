/*
 * Runs an httplib server on a background thread, with its port bound in the constructor so that
 * url() works before start(). Requests pass the counting hook first and then reach a fixed body, a
 * handler of the test's own or a BodyTable. Handlers run on httplib's worker threads, so the
 * counters and the table's bodies are each guarded by a mutex.
 */
#include "support/fake_server.hpp"

#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/http/http.hpp"

namespace test_support {

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(Options options) {
    if (options.workers > 0) {
        server_.new_task_queue = [n = options.workers] { return new httplib::ThreadPool(n); };
        // Every worker can hold a connection, so each connection may stay for many requests.
        server_.set_keep_alive_max_count(1000);
    }
    // Counted on arrival: a client may drop a response (an error page, say) before
    // the server is done writing it.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(mutex_);
        ++counts_[req.path];
        ++total_;
        // Unhandled passes the request on to the normal routing, so counting changes no answer and
        // a path that ends in 404 is counted too. The path excludes the query: "/a?x=1" counts as
        // "/a".
        return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the fake server");
}

FakeServer::~FakeServer() {
    stop();
}

void FakeServer::start() {
    // The wait below returns only once the server runs; a stop() before that could miss it and
    // then block in join().
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeServer::stop() {
    // The server's workers wait out the keep-alive time of every open connection;
    // closing the client's idle pooled ones lets it stop at once.
    shared::http::close_idle_connections();
    server_.stop();
    // Not joinable if start() never ran or an earlier stop() joined already, so the destructor may
    // call stop() again.
    if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::size_t FakeServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

void FakeServer::serve(const std::string& path, std::string body, std::string content_type) {
    server_.Get(path, [body = std::move(body), content_type = std::move(content_type)](
                          const httplib::Request&, httplib::Response& res) {
        res.set_content(body, content_type);
    });
}

void BodyTable::attach(FakeServer& server, std::string content_type) {
    // The handler keeps a pointer to this table, so the table must outlive the server's serving.
    server.http().Get(R"(/(.*))", [this, content_type = std::move(content_type)](
                                      const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        auto it = bodies_.find(req.path);
        if (it == bodies_.end()) {
            res.status = 404;
            return;
        }
        // The body is copied into the response under the lock, so a put() at the same time cannot
        // change it halfway.
        res.set_content(it->second, content_type);
    });
}

void BodyTable::put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
}

std::vector<std::string> BodyTable::paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [path, body] : bodies_) out.push_back(path);
    return out;
}

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

}  // namespace test_support
