/*
 * Builds the HTTP module's error values and their texts, and holds the plain parts of requests and
 * responses that need no transfer. Errors made here go through HttpError::make, which strips the
 * URL before storing it, so the display and debug texts can print the stored URL as it is. A
 * Response turns its own status or an undecodable body into such an error when asked.
 */
#include <cctype>

#include <curl/curl.h>

#include <fmt/format.h>

#include "shared/http/curl_pool.hpp"
#include "shared/http/http.hpp"

namespace shared::http {

namespace {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "<unknown status code>";
    }
}

std::string_view kind_name(HttpErrorKind k) {
    switch (k) {
        case HttpErrorKind::Builder:
            return "Builder";
        case HttpErrorKind::Connect:
            return "Connect";
        case HttpErrorKind::Timeout:
            return "Timeout";
        case HttpErrorKind::Status:
            return "Status";
        case HttpErrorKind::Redirect:
            return "Redirect";
        case HttpErrorKind::Request:
            return "Request";
        case HttpErrorKind::Body:
            return "Body";
        case HttpErrorKind::Decode:
            return "Decode";
        case HttpErrorKind::Cancelled:
            return "Cancelled";
    }
    // Reached only by a value outside the enum, since the switch handles each enumerator.
    return "Request";
}

}  // namespace

// The kind alone picks the sentence, except that a time-out also looks at `connect` and a
// cancellation at whether there is a URL.
std::string error_display(const HttpError& e) {
    switch (e.kind) {
        case HttpErrorKind::Status: {
            int code = e.status.value_or(0);
            // 404 gives "HTTP status client error (404 Not Found) for url (...)"; from 500 on the
            // word is "server". The detail text is not used for this kind.
            return fmt::format("HTTP status {} error ({} {}) for url ({})",
                               code < 500 ? "client" : "server", code, reason_phrase(code), e.url);
        }
        case HttpErrorKind::Builder:
            return fmt::format("builder error for url ({}): {}", e.url, e.detail);
        case HttpErrorKind::Connect:
            return fmt::format("error sending request for url ({}): connection error: {}", e.url,
                               e.detail);
        case HttpErrorKind::Timeout:
            // A time-out while connecting reads like a connect failure, although its kind stays
            // Timeout and is_timeout() still holds.
            if (e.connect)
                return fmt::format("error sending request for url ({}): connection error: {}",
                                   e.url, e.detail);
            return fmt::format("error sending request for url ({}): {}", e.url, e.detail);
        case HttpErrorKind::Redirect:
            return fmt::format("error following redirect for url ({}): {}", e.url, e.detail);
        case HttpErrorKind::Request:
            return fmt::format("error sending request for url ({}): {}", e.url, e.detail);
        case HttpErrorKind::Body:
            return fmt::format("error reading response body for url ({}): {}", e.url, e.detail);
        case HttpErrorKind::Decode:
            return fmt::format("error decoding response body for url ({}): {}", e.url, e.detail);
        case HttpErrorKind::Cancelled:
            // cancelled_error() called without a URL ends here, for operations that are not tied
            // to one request.
            if (e.url.empty()) return "operation cancelled";
            return fmt::format("request cancelled for url ({})", e.url);
    }
    return e.detail;
}

// Adds the fields that the display text leaves out. An error from status_error(503, ...) ends in
// "[HttpError kind=Status status=503 connect=false curl=0]".
std::string error_debug(const HttpError& e) {
    return fmt::format("{} [HttpError kind={} status={} connect={} curl={}]", error_display(e),
                       kind_name(e.kind), e.status ? std::to_string(*e.status) : "none", e.connect,
                       e.curl_code);
}

// Leaves status, connect and curl_code at their defaults; a caller that knows them sets them
// afterwards, as status_error does.
HttpError HttpError::make(HttpErrorKind kind, std::string_view url, std::string detail) {
    HttpError e;
    e.kind = kind;
    // The parameter `detail` does not hide the namespace here, because a name before "::" is
    // looked up only among namespaces, types and templates.
    e.url = detail::redact_url(url);
    e.detail = std::move(detail);
    return e;
}

Error cancelled_error(std::string_view url) {
    return Error(HttpError::make(HttpErrorKind::Cancelled, url, "cancelled"));
}

Error status_error(int status, std::string_view url) {
    HttpError e = HttpError::make(HttpErrorKind::Status, url, "status");
    e.status = status;
    return Error(std::move(e));
}

// The method stays at its default "GET" and the body stays unset.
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
    // The optional is set even for an empty string, so an empty POST body differs from no body. No
    // Content-Type is added here; it has to come in with the headers.
    r.body = std::move(body);
    return r;
}

std::string url_encode(std::string_view text) {
    if (!detail::global_init()) return {};
    char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (out == nullptr) return {};
    // The escaped text belongs to libcurl, so it is copied before curl_free releases it. A space
    // becomes "%20", not "+".
    std::string s(out);
    curl_free(out);
    return s;
}

std::string form_encode(const Headers& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        // Once a pair is written, `out` holds at least its "=", so a non-empty `out` means that a
        // separator is due. The pairs (a, "1 2") and (b, "&") give "a=1%202&b=%26".
        if (!out.empty()) out += '&';
        out += url_encode(k);
        out += '=';
        out += url_encode(v);
    }
    return out;
}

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

// Both ends count: 400 and 599 fail, 399 and 600 pass. The error names the URL after redirects,
// not the one requested.
Status Response::error_for_status() const {
    if (status >= 400 && status <= 599) return fail(status_error(status, url));
    return {};
}

// Keeps only the cause's text, as the detail of a Decode error, so callers find an HttpError
// directly and not a JSON error beneath it. json_as uses it for values of the wrong shape too.
Error Response::decode_error(Error cause) const {
    return Error(HttpError::make(HttpErrorKind::Decode, url, cause.display()));
}

// Ignores the status, so a 404 with a JSON body parses normally. The body is parsed again on each
// call.
Result<json::Value> Response::json() const {
    auto v = json::parse(body);
    if (!v) return fail(decode_error(std::move(v).error()));
    return v;
}

}  // namespace shared::http
