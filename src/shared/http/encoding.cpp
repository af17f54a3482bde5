#include "shared/http/encoding.hpp"

#include <curl/curl.h>

#include "shared/http/curl_pool.hpp"

namespace shared::http {

std::string url_encode(std::string_view text) {
    // curl reads a length of 0 as "up to the NUL": an empty piece of a longer string
    // would encode whatever follows it.
    if (text.empty() || !detail::global_init()) return {};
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
