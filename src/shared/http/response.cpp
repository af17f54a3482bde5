/*
 * Turns a received response into a status error or a JSON value, with failures reported as the
 * client's own error kinds.
 */
#include "shared/http/response.hpp"

#include "shared/base/json.hpp"
#include "shared/http/http_error.hpp"

namespace shared::http {

std::optional<std::string> Response::header(std::string_view name) const {
    return find_header(headers, name);
}

Status Response::error_for_status() const {
    // Both ends count: 400 and 599 fail, 399 and 600 pass.
    if (status >= 400 && status <= 599) return fail(status_error(status, url));
    return {};
}

Error Response::decode_error(Error cause) const {
    // `make` redacts the URL, so the response's full address stays out of the error.
    return Error(HttpError::make(HttpErrorKind::Decode, url, cause.display()));
}

Result<json::Value> Response::json() const {
    auto v = json::parse(body);
    if (!v) return fail(decode_error(std::move(v).error()));
    return v;
}

}  // namespace shared::http
