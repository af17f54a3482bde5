// libcurl's process-wide state: the global initialisation, the share of DNS answers
// and TLS sessions, and the idle multi handles whose connection caches later
// transfers reuse. Internal to the http module.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

namespace shared::http::detail {

// Initialises libcurl once; false when it cannot be initialised.
bool global_init();

// One share of DNS answers and TLS sessions, which libcurl supports across threads.
// Connections are not in it: libcurl does not support one connection (or one
// HTTP/2 connection's streams) used from several threads, so connections live in
// the cache of a multi handle, which one thread uses at a time. Every easy handle
// keeps the pool it joined alive until the handle is gone.
struct Pool {
    Pool();
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// The sockets of one multi handle's connections, as curl opens and closes them. It
// lives as long as the handle: a connection closes through it long after the transfer
// that opened it has gone.
struct Sockets {
    std::mutex mutex;
    std::vector<int> fds;
    void add(int fd);
    void remove(int fd);
};

// Opens and closes the sockets of a multi handle's transfers so that `Sockets` knows
// them: an idle handle's connections are watched, and one that its server closes ends
// the handle's cache at once instead of lingering half closed until the next use.
curl_socket_t open_socket(Sockets& sockets, const curl_sockaddr& address);
int close_socket(void* sockets, curl_socket_t fd);

// Idle connections a multi handle keeps for later transfers and runs.
inline constexpr long MAX_IDLE_CONNECTIONS = 64;

// A multi handle lent to one transfer set, with the pool its transfers join. Its
// connection cache goes back to the idle list when the lease ends, so the next run
// reuses those connections.
class MultiLease {
  public:
    MultiLease();  // multi() is null when libcurl cannot be initialised
    ~MultiLease();
    MultiLease(const MultiLease&) = delete;
    MultiLease& operator=(const MultiLease&) = delete;

    CURLM* multi() const { return multi_; }
    // Closes every connection of the handle, which must have no transfers, and goes on
    // with a new one; false (and no handle) when none can be made.
    bool renew();
    const std::shared_ptr<Pool>& pool() const { return pool_; }
    Sockets& sockets() const { return *sockets_; }

  private:
    CURLM* multi_ = nullptr;
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<Sockets> sockets_;
};

// `url` without user info, query and fragment.
std::string redact_url(std::string_view url);

}  // namespace shared::http::detail
