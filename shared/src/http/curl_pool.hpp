// libcurl's process-wide state: the global initialisation and the shared pool of
// connections, DNS answers and TLS sessions. Internal to the http module.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace shared::http::detail {

// Initialises libcurl once; false when it cannot be initialised.
bool global_init();

// One share of connections, DNS answers and TLS sessions. Every easy handle keeps
// the pool it joined alive until the handle is gone; the share closes its
// connections when the last holder lets go.
struct Pool {
    Pool();
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// The pool new transfers join; null when libcurl cannot be initialised.
std::shared_ptr<Pool> connection_pool();

// `url` without user info, query and fragment.
std::string redact_url(std::string_view url);

}  // namespace shared::http::detail
