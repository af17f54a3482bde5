// The HTTP client: the one place that talks to libcurl.
//
// Every client shares one process-wide pool of DNS answers and TLS sessions, and
// idle connections are kept for later requests, so requests to the same server
// reuse connections across clients and runs (a connection is only ever used by
// one thread at a time). HTTP/2 is used over TLS where the server offers it; gzip and deflate are
// accepted; proxies come from the environment.
//
// Failures are `HttpError` values that keep the classification (connect failure,
// time-out, status, body, decode, ...) and the HTTP status. Their texts are fixed
// strings of ours, never curl's or the operating system's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/error.hpp"
#include "shared/json.hpp"

namespace shared::http {

enum class HttpErrorKind {
    Builder,    // the request could not be made (bad URL, unsupported scheme)
    Connect,    // no connection to the server (DNS, TCP, TLS handshake, proxy)
    Timeout,    // a time limit of the client passed
    Status,     // the server answered 400..599
    Redirect,   // too many redirects
    Request,    // sending the request or reading the response head failed
    Body,       // the body broke off
    Decode,     // the body could not be decoded (content encoding, JSON)
    Cancelled,  // the stop token was triggered
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Request;
    std::string url;  // without user info and query, so errors never carry secrets
    std::optional<int> status;
    // The failure happened before a connection to the server was established; a
    // connect time-out is both a time-out and a connect failure.
    bool connect = false;
    int curl_code = 0;
    std::string detail;  // our fixed text for the cause

    bool is_connect() const { return connect || kind == HttpErrorKind::Connect; }
    bool is_timeout() const { return kind == HttpErrorKind::Timeout; }
    bool is_status() const { return kind == HttpErrorKind::Status; }
    bool is_body() const { return kind == HttpErrorKind::Body; }
    bool is_decode() const { return kind == HttpErrorKind::Decode; }
    bool is_cancelled() const { return kind == HttpErrorKind::Cancelled; }

    static HttpError make(HttpErrorKind kind, std::string_view url, std::string detail);
};
std::string error_display(const HttpError& e);
std::string error_debug(const HttpError& e);

// The HttpError an error value was made from directly, or null.
inline const HttpError* as_http_error(const Error& e) {
    return e.get_if<HttpError>();
}

// The error of an operation stopped through its stop token.
Error cancelled_error(std::string_view url = {});
// The status error for a response with `status` (400..599) from `url`.
Error status_error(int status, std::string_view url);

// Closes the pooled connections that no transfer uses; later requests connect
// afresh. Servers that wait on idle connections (test fakes) can then stop at once.
void close_idle_connections();

using Headers = std::vector<std::pair<std::string, std::string>>;

// "%XX" for every byte but ASCII letters, digits and "-._~" (curl_easy_escape).
std::string url_encode(std::string_view text);
// "k1=v1&k2=v2" with both sides url_encoded.
std::string form_encode(const Headers& fields);

struct ClientSettings {
    bool follow_redirects = true;  // at most 10
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> timeout;  // the whole request
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;

    static Request get(std::string url, Headers headers = {});
    static Request post(std::string url, std::string body, Headers headers = {});
};

struct Response {
    int status = 0;
    std::string url;  // after redirects
    Headers headers;  // of the final response, in order
    std::string body;

    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
    // A status error for 400..599.
    Status error_for_status() const;
    // The body as JSON; a failure is a Decode error that carries the JSON error's text.
    Result<json::Value> json() const;
    template <class T>
    Result<T> json_as() const {
        json::Value v = TRY(json());
        auto r = json::read<T>(v);
        if (!r) return fail(decode_error(std::move(r).error()));
        return r;
    }

  private:
    Error decode_error(Error cause) const;
};

// What a streamed response announced before its body.
struct ResponseHead {
    int status = 0;
    std::optional<std::uint64_t> content_length;
    std::string url;  // after redirects
    Headers headers;
};

// Receives a streamed body. An error returned by either call ends the transfer
// with that error.
class StreamSink {
  public:
    virtual ~StreamSink() = default;
    // Once, before the first chunk (also for an empty body).
    virtual Status on_head(const ResponseHead& head) = 0;
    virtual Status on_chunk(std::string_view chunk) = 0;
};

class Client {
  public:
    // Fails only when libcurl cannot be initialised.
    static Result<Client> build(ClientSettings settings = {});

    const ClientSettings& settings() const { return settings_; }

    // Any status is a response; call error_for_status when 400..599 is a failure.
    Result<Response> send(const Request& request, std::stop_token stop = {}) const;
    Result<Response> get(std::string url, Headers headers = {}, std::stop_token stop = {}) const;
    // application/x-www-form-urlencoded
    Result<Response> post_form(std::string url, const Headers& fields, Headers headers = {},
                               std::stop_token stop = {}) const;
    // application/json
    Result<Response> post_json(std::string url, const json::Out& body, Headers headers = {},
                               std::stop_token stop = {}) const;

    // GET with the body handed to `sink` chunk by chunk; 400..599 is a status error
    // and the sink sees nothing of such a response.
    Result<ResponseHead> get_stream(std::string url, StreamSink& sink, Headers headers = {},
                                    std::stop_token stop = {}) const;

  private:
    explicit Client(ClientSettings s) : settings_(std::move(s)) {}
    ClientSettings settings_;
};

}  // namespace shared::http
