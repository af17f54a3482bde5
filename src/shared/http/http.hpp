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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/json_fwd.hpp"
#include "shared/http/encoding.hpp"
#include "shared/http/http_error.hpp"
#include "shared/http/request.hpp"
#include "shared/http/response.hpp"

namespace shared::http {

// Closes the pooled connections that no transfer uses; later requests connect
// afresh. Servers that wait on idle connections (test fakes) can then stop at once.
void close_idle_connections();

// A server decides how much it sends and how slowly: every client has a connect
// limit, a minimum rate and a cap on bodies held in memory unless told otherwise.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{30000};
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 64u << 20;

// Slower than `bytes_per_second` for `time` (waiting for the answer included) is
// the time-out error.
struct LowSpeedLimit {
    long bytes_per_second = 10;
    std::chrono::seconds time{60};
};

struct ClientSettings {
    bool follow_redirects = true;  // at most 10
    std::optional<std::chrono::milliseconds> connect_timeout = DEFAULT_CONNECT_TIMEOUT;
    std::optional<std::chrono::milliseconds> timeout;  // the whole request
    std::optional<LowSpeedLimit> low_speed = LowSpeedLimit{};
    // The largest body `send` (and what builds on it) keeps in memory; a larger
    // one ends the request with a Body error. Streamed bodies are the sink's.
    std::size_t max_body_bytes = DEFAULT_MAX_BODY_BYTES;
};

// What a streamed response announced before its body.
struct ResponseHead {
    int status = 0;
    std::optional<std::uint64_t> content_length;
    std::string url;  // after redirects
    Headers headers;

    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const {
        return find_header(headers, name);
    }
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
