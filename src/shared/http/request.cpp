/*
 * Looks up headers by name and builds GET and POST requests. The builders take their arguments by
 * value and move them into the request, so a caller can give up its strings without a copy.
 */
#include "shared/http/request.hpp"

#include <cctype>

namespace shared::http {

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        // Equal lengths also keep `name[i]` within bounds in the loop below.
        if (k.size() != name.size()) continue;
        bool same = true;
        // The casts matter: `std::tolower` is undefined for negative values, which a plain char
        // above 127 can be.
        for (std::size_t i = 0; i < k.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(k[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return v;
    }
    return std::nullopt;
}

Request Request::get(std::string url, Headers headers) {
    Request r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
}

Request Request::post(std::string url, std::string body, Headers headers) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

}  // namespace shared::http
