/*
 * Builds the HTTP client's error values and turns them into text. `make` is the common
 * constructor: it strips the URL before storing it, and `status_error` adds the status on top.
 * `error_display` picks a sentence by the error's kind, and `error_debug` appends the raw
 * classification fields to that same sentence. The functions share no state and work on the error
 * they are given.
 */
#include "shared/http/http_error.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include "shared/http/curl_pool.hpp"

namespace shared::http {

namespace {

// Phrases come from this table, not from the server's status line. A code without an entry, such
// as 418, gets the placeholder below, so the status text is never left with a gap.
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
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is added without a name.
    return "Request";
}

}  // namespace

std::string error_display(const HttpError& e) {
    switch (e.kind) {
        case HttpErrorKind::Status: {
            // A Status error without a status prints as code 0 instead of throwing.
            int code = e.status.value_or(0);
            // 404 reads "HTTP status client error (404 Not Found) for url (...)", while 503 is
            // past the 500 boundary and reads "server error (503 Service Unavailable)".
            return fmt::format("HTTP status {} error ({} {}) for url ({})",
                               code < 500 ? "client" : "server", code, reason_phrase(code), e.url);
        }
        case HttpErrorKind::Builder:
            return fmt::format("builder error for url ({}): {}", e.url, e.detail);
        case HttpErrorKind::Connect:
            return fmt::format("error sending request for url ({}): connection error: {}", e.url,
                               e.detail);
        case HttpErrorKind::Timeout:
            // A time-out before the connection stood is worded like a connect failure; one after
            // it uses the plain sending text. The kind stays Timeout in both cases.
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
    }
    return e.detail;
}

// Extends the display text with the fields it leaves out, so two errors with the same sentence can
// still be told apart. An absent status prints as "none", not as 0.
std::string error_debug(const HttpError& e) {
    return fmt::format("{} [HttpError kind={} status={} connect={} closed={} curl={}]",
                       error_display(e), kind_name(e.kind),
                       e.status ? std::to_string(*e.status) : "none", e.connect, e.closed,
                       e.curl_code);
}

// The status, the connect and closed flags and the curl code keep their defaults; a caller that
// knows them sets them afterwards, as `status_error` does.
HttpError HttpError::make(HttpErrorKind kind, std::string_view url, std::string detail) {
    HttpError e;
    e.kind = kind;
    // Redacting here lets callers pass the raw request URL.
    e.url = detail::redact_url(url);
    e.detail = std::move(detail);
    return e;
}

// All three conditions count: a receive error in the middle of a body is also a closed Body error,
// but only curl's partial-file code says that the announced length was missed.
bool HttpError::is_short_body() const {
    return kind == HttpErrorKind::Body && closed && curl_code == CURLE_PARTIAL_FILE;
}

std::string redacted_url(std::string_view url) {
    return detail::redact_url(url);
}

// The detail "status" does not show in `error_display`, which builds the text for this kind from
// the number.
Error status_error(int status, std::string_view url) {
    HttpError e = HttpError::make(HttpErrorKind::Status, url, "status");
    e.status = status;
    return Error(std::move(e));
}

}  // namespace shared::http
