/*
 * Keeps one current Pool behind a mutex and hands it out as a shared_ptr. connection_pool() runs
 * the one-time libcurl initialisation first and then creates the pool on demand;
 * close_idle_connections() only drops the current reference, so the next request starts a new pool
 * while holders of the old one keep it.
 */
#include "http/curl_pool.hpp"

#include "http/http.hpp"

namespace shared::http {
namespace detail {

namespace {

// Locks one mutex per kind of data, so DNS and TLS session access do not block each other. The
// requested access mode is ignored: readers lock exclusively too.
void lock_pool(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_pool(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

bool init_ok = false;

// Never destroyed: connections stay pooled until the process ends, and no
// transfer can outlive its pool at exit.
struct Current {
    std::mutex mutex;
    std::shared_ptr<Pool> pool;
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
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::~Pool() {
    // curl_share_cleanup still calls the lock callbacks; the mutexes exist until this body ends.
    if (share != nullptr) curl_share_cleanup(share);
}

bool global_init() {
    static std::once_flag once;
    std::call_once(once, [] { init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return init_ok;
}

std::shared_ptr<Pool> connection_pool() {
    if (!global_init()) return nullptr;
    Current& c = current();
    std::lock_guard lock(c.mutex);
    // A pool whose share could not be created is replaced on the next call.
    if (!c.pool || c.pool->share == nullptr) c.pool = std::make_shared<Pool>();
    return c.pool->share != nullptr ? c.pool : nullptr;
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
    // Declared outside the block so that a last reference is released, and its connections closed,
    // after the mutex is unlocked.
    std::shared_ptr<detail::Pool> old;
    {
        detail::Current& c = detail::current();
        std::lock_guard lock(c.mutex);
        old = std::move(c.pool);
    }
    // Transfers still running keep the old pool; it closes when they are done.
}

}  // namespace shared::http
