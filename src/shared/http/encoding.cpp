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

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace shared::http
