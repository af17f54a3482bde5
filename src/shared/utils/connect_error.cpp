#include "shared/utils/connect_error.hpp"

#include <array>
#include <string>
#include <string_view>

#include "shared/http/http.hpp"

namespace shared::utils {

namespace {

constexpr std::array<std::string_view, 10> CONNECTION_PHRASES = {
    "peer closed connection without sending TLS close_notify",
    "connection closed",
    "connection reset",
    "connection aborted",
    "broken pipe",
    "SendRequest",
    "connection error",
    "Connection refused",
    "Network is unreachable",
    "Connection timed out",
};

}  // namespace

bool is_connect_error(const Error& e) {
    if (const http::HttpError* h = http::as_http_error(e)) {
        if (h->is_connect()) return true;
        if (h->status) return *h->status == 523;
        return false;
    }
    // The message in its display and debug forms and the causes; never the
    // backtrace, whose function names must not count as a phrase.
    std::string text = e.display() + "\n" + e.chain();
    for (std::string_view phrase : CONNECTION_PHRASES)
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace shared::utils
