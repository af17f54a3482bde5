#include "shared/http/curl_pool.hpp"

#include <vector>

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

// Idle connections kept per multi handle, for reuse by later transfers and runs.
constexpr long MAX_IDLE_CONNECTIONS = 64;
// Multi handles kept idle; one per run that ran at the same time as others.
constexpr std::size_t MAX_IDLE_MULTIS = 8;

struct Idle {
    CURLM* multi;
    std::shared_ptr<Pool> pool;
};

// Never destroyed: connections stay pooled until the process ends, and no
// transfer can outlive its pool at exit.
struct Current {
    std::mutex mutex;
    std::shared_ptr<Pool> pool;
    std::vector<Idle> idle;
};
Current& current() {
    static Current* c = new Current;
    return *c;
}

}  // namespace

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
            c.idle.pop_back();
            return;
        }
        if (!c.pool || c.pool->share == nullptr) c.pool = std::make_shared<Pool>();
        if (c.pool->share == nullptr) return;
        pool_ = c.pool;
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, MAX_IDLE_CONNECTIONS);
}

MultiLease::~MultiLease() {
    if (multi_ == nullptr) return;
    Current& c = current();
    {
        std::lock_guard lock(c.mutex);
        // A handle of a pool that close_idle_connections retired is not kept.
        if (c.idle.size() < MAX_IDLE_MULTIS && pool_ == c.pool) {
            c.idle.push_back({multi_, std::move(pool_)});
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
    }
    // Transfers still running keep their handles; those close when they are done.
    for (detail::Idle& i : idle) curl_multi_cleanup(i.multi);
}

}  // namespace shared::http
