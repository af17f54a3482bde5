#include "shared/http/encoding.hpp"

#include <curl/curl.h>

#include "shared/http/curl_pool.hpp"

namespace shared::http {

std::string url_encode(std::string_view text) {
    if (!detail::global_init()) return {};
    char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

std::string form_encode(const Headers& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += url_encode(k);
        out += '=';
        out += url_encode(v);
    }
    return out;
}

}  // namespace shared::http
