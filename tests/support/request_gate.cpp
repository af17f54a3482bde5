/*
 * Lets a test hold back chosen HTTP answers and count the requests. Handlers and the test share
 * the sets and maps under one mutex: a handler counts its arrival, waits while its path is held,
 * then takes the body. One condition variable tells the test of arrivals, the other tells handlers
 * of releases.
 */
#include "support/request_gate.hpp"

namespace test_support {

void RequestGate::serve(FakeServer& server, const std::string& path, std::string body,
                        std::string content_type) {
    put(path, std::move(body));
    // The handler keeps `this`, so the gate must outlive the server's use of it.
    server.http().Get(path, [this, path, content_type = std::move(content_type)](
                                const httplib::Request&, httplib::Response& res) {
        std::string body;
        {
            std::unique_lock lock(mutex_);
            ++arrivals_[path];
            arrived_.notify_all();
            // Each release wakes all waiting handlers, so each checks its own path again.
            released_.wait_for(lock, HOLD_LIMIT, [&] { return !held_.contains(path); });
            ++answered_[path];
            // Read after the wait, so a put() made during the hold decides the answer.
            body = bodies_[path];
        }
        res.set_content(body, content_type);
    });
}

void RequestGate::put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    bodies_[path] = std::move(body);
}

void RequestGate::hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
}

void RequestGate::release(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        if (path.empty())
            held_.clear();
        else
            held_.erase(path);
    }
    released_.notify_all();
}

int RequestGate::count(const std::map<std::string, int>& counts, const std::string& path) const {
    if (!path.empty()) {
        const auto it = counts.find(path);
        return it == counts.end() ? 0 : it->second;
    }
    int total = 0;
    for (const auto& [_, n] : counts) total += n;
    return total;
}

int RequestGate::arrivals(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return count(arrivals_, path);
}

int RequestGate::answered(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return count(answered_, path);
}

bool RequestGate::wait_arrivals(int n, const std::string& path) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, WAIT_LIMIT, [&] { return count(arrivals_, path) >= n; });
}

}  // namespace test_support
