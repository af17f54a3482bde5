#include <chrono>

#include <fmt/format.h>

#include "shared/base/json.hpp"
#include "shared/http/curl_pool.hpp"
#include "shared/http/http.hpp"
#include "shared/http/transfer_set.hpp"

namespace shared::http {

namespace {

// The stop token wakes the wait at once; this only bounds one wait.
constexpr std::chrono::milliseconds WAIT_SLICE{1000};

class Collector final : public StreamSink {
  public:
    explicit Collector(std::size_t max) : max_(max) {}
    Status on_head(const ResponseHead& h) override {
        head = h;
        if (h.content_length && *h.content_length > max_) return fail(too_large());
        return {};
    }
    Status on_chunk(std::string_view chunk) override {
        // Decoded bytes count: a small compressed answer may unpack to gigabytes.
        if (chunk.size() > max_ - body.size()) return fail(too_large());
        body.append(chunk);
        return {};
    }
    ResponseHead head;
    std::string body;

  private:
    Error too_large() const {
        return Error(HttpError::make(HttpErrorKind::Body, head.url,
                                     fmt::format("body larger than {} bytes", max_)));
    }
    std::size_t max_;
};

// Runs one transfer to its end.
Status run_one(const Client& client, const Request& request, StreamSink& sink,
               bool error_for_status, std::stop_token stop) {
    TransferSet set(client, std::move(stop));
    TRY(set.add(0, request, sink, error_for_status));
    for (;;) {
        auto done = set.run(WAIT_SLICE);
        if (!done.empty()) return std::move(done.front().result);
    }
}

}  // namespace

Result<Client> Client::build(ClientSettings settings) {
    if (!detail::global_init()) return fail("failed to initialise the HTTP client");
    return Client(std::move(settings));
}

Result<Response> Client::send(const Request& request, std::stop_token stop) const {
    Collector c(settings_.max_body_bytes);
    TRY(run_one(*this, request, c, false, std::move(stop)));
    Response r;
    r.status = c.head.status;
    r.url = std::move(c.head.url);
    r.headers = std::move(c.head.headers);
    r.body = std::move(c.body);
    return r;
}

Result<Response> Client::get(std::string url, Headers headers, std::stop_token stop) const {
    return send(Request::get(std::move(url), std::move(headers)), std::move(stop));
}

Result<Response> Client::post_form(std::string url, const Headers& fields, Headers headers,
                                   std::stop_token stop) const {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return send(Request::post(std::move(url), form_encode(fields), std::move(headers)),
                std::move(stop));
}

Result<Response> Client::post_json(std::string url, const json::Out& body, Headers headers,
                                   std::stop_token stop) const {
    headers.emplace_back("Content-Type", "application/json");
    return send(Request::post(std::move(url), json::dump_compact(body), std::move(headers)),
                std::move(stop));
}

Result<ResponseHead> Client::get_stream(std::string url, StreamSink& sink, Headers headers,
                                        std::stop_token stop) const {
    struct HeadKeeper final : StreamSink {
        explicit HeadKeeper(StreamSink& s) : inner(s) {}
        Status on_head(const ResponseHead& h) override {
            head = h;
            return inner.on_head(h);
        }
        Status on_chunk(std::string_view chunk) override { return inner.on_chunk(chunk); }
        StreamSink& inner;
        ResponseHead head;
    } keeper(sink);
    TRY(run_one(*this, Request::get(std::move(url), std::move(headers)), keeper, true,
                std::move(stop)));
    return std::move(keeper.head);
}

}  // namespace shared::http
