#include "shared/http/response.hpp"

#include <cctype>

#include "shared/base/json.hpp"
#include "shared/http/http_error.hpp"

namespace shared::http {

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (k.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < k.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(k[i])) ==
                   std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return v;
    }
    return std::nullopt;
}

Status Response::error_for_status() const {
    if (status >= 400 && status <= 599) return fail(status_error(status, url));
    return {};
}

Error Response::decode_error(Error cause) const {
    return Error(HttpError::make(HttpErrorKind::Decode, url, cause.display()));
}

Result<json::Value> Response::json() const {
    auto v = json::parse(body);
    if (!v) return fail(decode_error(std::move(v).error()));
    return v;
}

}  // namespace shared::http
