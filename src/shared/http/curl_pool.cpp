#include "shared/http/curl_pool.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/http/http.hpp"

namespace shared::http {
namespace detail {

namespace {

void lock_pool(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_pool(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

bool init_ok = false;

// Multi handles kept idle; one per run that ran at the same time as others.
constexpr std::size_t MAX_IDLE_MULTIS = 8;

struct Idle {
    CURLM* multi;
    std::shared_ptr<Pool> pool;
    std::shared_ptr<Sockets> sockets;
    std::uint64_t id;  // tells the watcher's snapshot from a handle idle again since
};

// Never destroyed: connections stay pooled until the process ends, and no
// transfer can outlive its pool at exit.
struct Current {
    std::mutex mutex;
    std::shared_ptr<Pool> pool;
    std::vector<Idle> idle;
    std::uint64_t next_id = 0;
    int wake[2] = {-1, -1};  // the watcher's pipe, made with its thread
    bool watching = false;
};
Current& current() {
    static Current* c = new Current;
    return *c;
}

void cleanup(Idle& i) {
    curl_multi_cleanup(i.multi);
    i.multi = nullptr;
}

// Makes the watcher look at the idle list again. Called with the mutex held.
void wake_watcher(Current& c) {
    if (c.wake[1] < 0) return;
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const auto n = ::write(c.wake[1], &byte, 1);
}

// An idle connection that its server closed stays half closed (CLOSE-WAIT) until curl
// looks at the cache again, which may be never. The watcher ends such a handle's whole
// cache at once; a server that closes one idle connection closes the others of the
// same age soon, and the rest only cost a new handshake.
[[noreturn]] void watch(Current& c) {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> owners;
        {
            std::lock_guard lock(c.mutex);
            for (const Idle& i : c.idle) {
                std::lock_guard socks(i.sockets->mutex);
                for (int fd : i.sockets->fds) {
#ifdef POLLRDHUP
                    // The server's close alone: data a server sends unasked (a TLS
                    // ticket, an HTTP/2 ping) leaves the connection usable.
                    const short events = POLLRDHUP;
#else
                    const short events = POLLIN;
#endif
                    fds.push_back({fd, events, 0});
                    owners.push_back(i.id);
                }
            }
            fds.push_back({c.wake[0], POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (fds.back().revents != 0) {
            char drain[64];
            while (::read(c.wake[0], drain, sizeof drain) > 0) {
            }
        }
        std::vector<Idle> closed;
        {
            std::lock_guard lock(c.mutex);
            for (std::size_t k = 0; k < owners.size(); ++k) {
                if (fds[k].revents == 0) continue;
                // Only a handle still idle since the snapshot: a lent one is its
                // transfers' business.
                auto it = std::find_if(c.idle.begin(), c.idle.end(),
                                       [&](const Idle& i) { return i.id == owners[k]; });
                if (it == c.idle.end()) continue;
                closed.push_back(std::move(*it));
                c.idle.erase(it);
            }
        }
        for (Idle& i : closed) cleanup(i);
    }
}

// Starts the watcher once, with the mutex held; without a pipe or a thread the
// connections are only dropped at their handle's next use, as before.
void start_watcher(Current& c) {
    if (c.watching) return;
    c.watching = true;
    int p[2];
    if (::pipe(p) != 0) return;
    for (int fd : p) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    c.wake[0] = p[0];
    c.wake[1] = p[1];
    try {
        std::thread([&c] { watch(c); }).detach();
    } catch (...) {
        ::close(p[0]);
        ::close(p[1]);
        c.wake[0] = c.wake[1] = -1;
    }
}

}  // namespace

void Sockets::add(int fd) {
    std::lock_guard lock(mutex);
    fds.push_back(fd);
}

void Sockets::remove(int fd) {
    std::lock_guard lock(mutex);
    std::erase(fds, fd);
}

curl_socket_t open_socket(Sockets& sockets, const curl_sockaddr& address) {
    int type = address.socktype;
#ifdef SOCK_CLOEXEC
    type |= SOCK_CLOEXEC;
#endif
    const int fd = ::socket(address.family, type, address.protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Pooled sockets outlive their transfers; a game or browser started later must
    // not inherit them.
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    try {
        sockets.add(fd);
    } catch (...) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int close_socket(void* sockets, curl_socket_t fd) {
    static_cast<Sockets*>(sockets)->remove(fd);
    return ::close(fd);
}

Pool::Pool() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_pool);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_pool);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::~Pool() {
    if (share != nullptr) curl_share_cleanup(share);
}

bool global_init() {
    static std::once_flag once;
    std::call_once(once, [] { init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return init_ok;
}

MultiLease::MultiLease() {
    if (!global_init()) return;
    Current& c = current();
    {
        std::lock_guard lock(c.mutex);
        if (!c.idle.empty()) {
            multi_ = c.idle.back().multi;
            pool_ = std::move(c.idle.back().pool);
            sockets_ = std::move(c.idle.back().sockets);
            c.idle.pop_back();
            wake_watcher(c);
            return;
        }
        if (!c.pool || c.pool->share == nullptr) c.pool = std::make_shared<Pool>();
        if (c.pool->share == nullptr) return;
        pool_ = c.pool;
    }
    sockets_ = std::make_shared<Sockets>();
    renew();
}

bool MultiLease::renew() {
    // The connections close through `sockets_`, which stays for the new handle.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, MAX_IDLE_CONNECTIONS);
    return true;
}

MultiLease::~MultiLease() {
    if (multi_ == nullptr) return;
    Current& c = current();
    {
        std::lock_guard lock(c.mutex);
        // A handle of a pool that close_idle_connections retired is not kept.
        if (c.idle.size() < MAX_IDLE_MULTIS && pool_ == c.pool) {
            start_watcher(c);
            c.idle.push_back({multi_, std::move(pool_), std::move(sockets_), c.next_id++});
            wake_watcher(c);
            return;
        }
    }
    curl_multi_cleanup(multi_);
}

std::string redact_url(std::string_view url) {
    std::size_t end = url.find_first_of("?#");
    if (end != std::string_view::npos) url = url.substr(0, end);
    std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    std::size_t host = scheme + 3;
    std::size_t path = url.find('/', host);
    std::size_t at = url.rfind('@', path == std::string_view::npos ? url.size() : path);
    if (at == std::string_view::npos || at < host) return std::string(url);
    return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
}

}  // namespace detail

void close_idle_connections() {
    std::vector<detail::Idle> idle;
    std::shared_ptr<detail::Pool> old;
    {
        detail::Current& c = detail::current();
        std::lock_guard lock(c.mutex);
        idle.swap(c.idle);
        old = std::move(c.pool);
        detail::wake_watcher(c);
    }
    // Transfers still running keep their handles; those close when they are done.
    for (detail::Idle& i : idle) detail::cleanup(i);
}

}  // namespace shared::http
