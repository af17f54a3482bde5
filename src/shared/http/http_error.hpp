// The HTTP client's failures, classified.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/base/error.hpp"

namespace shared::http {

enum class HttpErrorKind {
    Builder,   // the request could not be made (bad URL, unsupported scheme)
    Connect,   // no connection to the server (DNS, TCP, TLS handshake, proxy)
    Timeout,   // a time limit of the client passed
    Status,    // the server answered 400..599
    Redirect,  // too many redirects
    Request,   // sending the request or reading the response head failed
    Body,      // the body broke off
    Decode,    // the body could not be decoded (content encoding, JSON)
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Request;
    std::string url;  // without user info and query, so errors never carry secrets
    std::optional<int> status;
    // The failure happened before a connection to the server was established; a
    // connect time-out is both a time-out and a connect failure.
    bool connect = false;
    // The server closed the connection before the request or the response was
    // complete (a Request or Body error): the client's sign of a cut connection.
    bool closed = false;
    int curl_code = 0;
    std::string detail;  // our fixed text for the cause

    bool is_connect() const { return connect || kind == HttpErrorKind::Connect; }
    bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
    bool is_status() const { return kind == HttpErrorKind::Status; }
    bool is_body() const { return kind == HttpErrorKind::Body; }
    bool is_closed() const { return closed; }
    // The server ended the body before the length it announced.
    bool is_short_body() const;
    bool is_decode() const { return kind == HttpErrorKind::Decode; }

    static HttpError make(HttpErrorKind kind, std::string_view url, std::string detail);
};
std::string error_display(const HttpError& e);
std::string error_debug(const HttpError& e);

// The HttpError an error value was made from directly, or null.
inline const HttpError* as_http_error(const Error& e) {
    return e.get_if<HttpError>();
}

// `url` without user info, query and fragment, as error texts show it.
std::string redacted_url(std::string_view url);

// The status error for a response with `status` (400..599) from `url`.
Error status_error(int status, std::string_view url);

}  // namespace shared::http
