/*
 * Runs many HTTP transfers side by side on one leased curl multi handle. `add` prepares an easy
 * handle for each request, and `run`, called again and again, moves them all forward. Meanwhile
 * curl calls the callbacks here with the `Transfer` as their user pointer; they collect headers,
 * hand the head and then the chunks to the sink, and keep the sink's error. When curl reports an
 * end, `finish` turns the curl code and that kept state into the result, and the transfer is
 * dropped.
 */
#include "shared/http/transfer_set.hpp"
#include "shared/http/trust.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "shared/http/curl_pool.hpp"

namespace shared::http {

namespace {

// Larger than curl's 16 KiB default: fewer callbacks and writes for big files.
constexpr long BUFFER_SIZE = 128 * 1024;
// Going past this limit ends in the Redirect error of `classify`.
constexpr long MAX_REDIRECTS = 10;

// The state of one request. Curl holds its address in the private pointer and in the callback
// data, so it must not move: it cannot be copied and lives behind a `unique_ptr`.
struct Transfer {
    TransferSet::Id id = 0;
    std::shared_ptr<detail::Pool> pool;  // outlives `easy`, which joined it
    CURL* easy = nullptr;
    // Curl uses this list in place, so it has to live as long as `easy`.
    curl_slist* header_list = nullptr;
    std::string url;   // redacted, for error texts
    std::string body;  // the request body; curl reads it in place
    StreamSink* sink = nullptr;
    RequestObserver* observer = nullptr;
    const std::stop_token* stop = nullptr;
    bool error_for_status = true;
    bool follow_redirects = true;
    bool connected = false;  // a connection was established (or reused)
    bool fresh = false;      // ... by this transfer, for its current request
    int local_port = 0;      // ... its local end, which tells its socket from the others
    detail::Sockets* sockets = nullptr;
    bool head_seen = false;  // the final response's head has arrived
    bool head_done = false;  // ... and was handed on
    int status = 0;
    Headers headers;
    // Set by a callback just before it makes curl abort; `finish` prefers it to the curl code.
    std::optional<Error> sink_error;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // The easy handle must already be out of the multi handle, which `drop` sees to. It is cleaned
    // up before the list it refers to is freed, and `pool` is released only after this body.
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }
};

// Line ends go too, so the bare "\r\n" that closes a head becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

Status deliver_head(Transfer& t);

// A response that curl answers itself by following its Location.
bool is_followed_redirect(const Transfer& t, long code) {
    // The Location header decides as well: a 304 without one is a final response, not a hop.
    if (!t.follow_redirects || code < 300 || code > 399) return false;
    for (const auto& [name, value] : t.headers)
        if (name.size() == 8 && strncasecmp(name.c_str(), "location", 8) == 0) return true;
    return false;
}

// Curl calls this for each line of a head, the status line and the closing empty line included.
// Returning anything but the line's length aborts the transfer.
std::size_t header_line(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (t->head_done) return size * n;  // trailers
    if (line.starts_with("HTTP/")) {
        // A new response (after a 1xx or a followed redirect): only the last counts.
        t->headers.clear();
    } else if (trim(line).empty()) {
        // The empty line ends a head. A 100 matches neither branch below, and the next status line
        // then clears its headers.
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (is_followed_redirect(*t, code)) {
            // The next hop needs a connection of its own (or a reused one).
            t->connected = false;
        } else if (code >= 200) {
            // The final head: handed on now, so the body's time limits start here.
            t->head_seen = true;
            // This fails for a refused head as well as for 400..599 when those count as errors.
            // Returning 0 stops the transfer before the body is read.
            if (Status s = deliver_head(*t); !s) {
                t->sink_error = std::move(s).error();
                return 0;
            }
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
}

// No exception may cross into libcurl: one (an allocation failure) ends the
// transfer with an error instead.
template <class F>
std::size_t guarded(Transfer& t, F&& body) noexcept {
    try {
        return body();
    } catch (...) {
        // An error that is already stored came first and is the real cause, so it stays.
        if (!t.sink_error)
            t.sink_error = Error::message("out of memory while receiving the response");
        return 0;
    }
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return guarded(*t, [&] { return header_line(data, size, n, user); });
}

// Normally called at the end of the final head, with `write_chunk` and `finish` as fallbacks. The
// flag is set first, so a head that failed is not delivered a second time.
Status deliver_head(Transfer& t) {
    t.head_done = true;
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status = static_cast<int>(code);
    // An error page is never read: a slow or large one must not pass for a stall.
    if (t.error_for_status && code >= 400 && code <= 599)
        return fail(status_error(t.status, t.url));
    ResponseHead head;
    head.status = t.status;
    // Curl reports -1 when the length is unknown; `content_length` then stays empty, which differs
    // from an announced 0.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
        head.content_length = static_cast<std::uint64_t>(length);
    // Curl owns this string, so it is copied. It is the full URL, unlike the redacted `t.url` used
    // in errors.
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) head.url = effective;
    // Moving is fine: later header lines are ignored once `head_done` is set.
    head.headers = std::move(t.headers);
    return t.sink->on_head(head);
}

// Curl takes any return value other than the chunk's length as a failure. The 0 returned after an
// error therefore ends the transfer, and `finish` reports the stored error.
std::size_t write_chunk(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (!t->head_done) {
        if (Status s = deliver_head(*t); !s) {
            t->sink_error = std::move(s).error();
            return 0;
        }
    }
    if (Status s = t->sink->on_chunk(std::string_view(data, len)); !s) {
        t->sink_error = std::move(s).error();
        return 0;
    }
    return len;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return guarded(*t, [&] { return write_chunk(data, size, n, user); });
}

// Nonzero makes curl end with CURLE_ABORTED_BY_CALLBACK, which `classify` turns into the cancelled
// error. This catches a stop while `run` is inside curl.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->stop->stop_requested() ? 1 : 0;
}

// Curl asks for a socket only when it opens a new connection, so a reused one leaves `fresh`
// false.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    t->fresh = true;
    return detail::open_socket(*t->sockets, *address);
}

// Curl calls this once a connection is ready and before the request goes out, again for each
// redirect it follows. `fresh` is reset after the observer has seen it; otherwise a later hop over
// a reused connection would be reported as new.
int on_connected(void* user, char*, char*, int, int local_port) {
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->local_port = local_port;
    if (t->observer != nullptr) t->observer->on_request(t->fresh);
    t->fresh = false;
    return CURL_PREREQFUNC_OK;
}

std::string connect_detail(const Transfer& t, CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "failed to resolve host name";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "failed to resolve proxy name";
        case CURLE_COULDNT_CONNECT: {
            // The curl code is the same for a refused and an unreachable server; only the system's
            // error number tells them apart.
            long os_error = 0;
            curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_error);
            switch (os_error) {
                case ECONNREFUSED:
                    return "Connection refused";
                case ENETUNREACH:
                    return "Network is unreachable";
                case EHOSTUNREACH:
                    return "No route to host";
                case ETIMEDOUT:
                    return "Connection timed out";
                default:
                    return "failed to connect";
            }
        }
        case CURLE_SSL_CONNECT_ERROR:
            return "TLS handshake failed";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "invalid peer certificate";
        // Other codes land here when no connection stood yet, such as CURLE_RECV_ERROR (56) during
        // a TLS handshake.
        default:
            return fmt::format("failed to connect (curl code {})", static_cast<int>(code));
    }
}

// The failures by which a connection broke off under a request or its response.
bool is_cut(CURLcode code) {
    switch (code) {
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// The curl code alone is not enough: `connected` separates connect failures from later ones, and
// `head_seen` separates Request from Body.
Error classify(const Transfer& t, CURLcode code) {
    HttpError e;
    // Redacted in `add`, so `HttpError::make` is not needed here.
    e.url = t.url;
    e.curl_code = static_cast<int>(code);
    auto set = [&e](HttpErrorKind kind, std::string detail) {
        e.kind = kind;
        e.detail = std::move(detail);
    };
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            set(HttpErrorKind::Builder, "unsupported URL scheme");
            break;
        case CURLE_URL_MALFORMAT:
            set(HttpErrorKind::Builder, "invalid URL");
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            set(HttpErrorKind::Redirect, "too many redirects");
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            return cancelled(t.url);  // already redacted
        case CURLE_BAD_CONTENT_ENCODING:
            set(HttpErrorKind::Decode, "invalid content encoding");
            break;
        case CURLE_OPERATION_TIMEDOUT:
            // A followed redirect clears `connected`, so a time-out while reaching the next hop
            // also counts as a connect failure.
            e.connect = !t.connected;
            set(HttpErrorKind::Timeout,
                t.connected ? "operation timed out" : "Connection timed out");
            break;
        default: {
            // The same receive error is a Request error before the final head and a Body error
            // after it.
            HttpErrorKind after = t.head_seen ? HttpErrorKind::Body : HttpErrorKind::Request;
            // Also after a redirect, or when curl replaced a reused connection that
            // had died: no server could be reached.
            const bool connect_failure = code == CURLE_COULDNT_CONNECT ||
                                         code == CURLE_COULDNT_RESOLVE_HOST ||
                                         code == CURLE_COULDNT_RESOLVE_PROXY;
            if (!t.connected || connect_failure)
                set(HttpErrorKind::Connect, connect_detail(t, code));
            else if (is_cut(code)) {
                // Together with the Body kind and CURLE_PARTIAL_FILE this is what `is_short_body`
                // looks for.
                e.closed = true;
                set(after, "connection closed before message completed");
            } else
                set(after, fmt::format("transfer failed (curl code {})", static_cast<int>(code)));
        }
    }
    return Error(std::move(e));
}

Status finish(Transfer& t, CURLcode code) {
    // The stored error comes first: after a callback has aborted, curl's code only says that a
    // callback refused data.
    if (t.sink_error) return fail(std::move(*t.sink_error));
    if (code != CURLE_OK) return fail(classify(t, code));
    // A successful transfer whose head was not handed on yet still gives the sink its `on_head`,
    // which may fail here.
    if (!t.head_done) TRY(deliver_head(t));
    return {};
}

// Takes the raw URL, since `make` redacts it.
Error setup_error(std::string_view url) {
    return Error(HttpError::make(HttpErrorKind::Builder, url, "cannot set up the transfer"));
}

}  // namespace

struct TransferSet::Impl {
    ClientSettings settings;
    // Read once per set: on macOS each read asks the system configuration service.
    platform::ProxySettings proxy = platform::system_proxy();
    // Each transfer points at this token, so it must stay in place while they exist.
    std::stop_token stop;
    detail::MultiLease lease;
    CURLM* multi = nullptr;  // the lease's
    std::map<Id, std::unique_ptr<Transfer>> transfers;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    bool limited = false;  // the connection cache was held below its usual size
    long max_connections = detail::MAX_IDLE_CONNECTIONS;
    std::set<int> shut;  // idle sockets closed, not yet dropped by curl
    // Held by `wake`, which other threads call, while the handle is replaced.
    std::mutex wake_mutex;

    // The callback captures the handle itself, so the old one has to go before a new handle is
    // used. Destroying a stop callback waits for a run of it in another thread. If stop was
    // already requested, the new callback runs at once.
    void set_multi(CURLM* m) {
        multi = m;
        on_stop.reset();
        if (multi == nullptr) return;
        on_stop.emplace(stop, std::function<void()>([m] { curl_multi_wakeup(m); }));
    }

    // Curl requires an easy handle to leave the multi handle before it is cleaned up, and erasing
    // the transfer cleans it up. The iterator and the `Transfer` are gone afterwards.
    void drop(std::map<Id, std::unique_ptr<Transfer>>::iterator it) {
        curl_multi_remove_handle(multi, it->second->easy);
        transfers.erase(it);
    }

    // Each transfer gets a cancelled result; the sinks are not called.
    void cancel_all(std::vector<Done>& done) {
        while (!transfers.empty()) {
            auto it = transfers.begin();
            done.push_back({it->first, fail(cancelled(it->second->url))});
            drop(it);
        }
    }

    void collect(std::vector<Done>& done) {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            Transfer* t = nullptr;
            // The pointer that `add` stored as CURLOPT_PRIVATE leads back from curl's handle to
            // the transfer.
            curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
            // Copied out because the message does not survive removing the handle in `drop`.
            CURLcode code = m->data.result;
            auto it = transfers.find(t->id);
            // Must come before `drop`: it still queries the easy handle and may call the sink.
            Status result = finish(*t, code);
            done.push_back({t->id, std::move(result)});
            drop(it);
        }
    }
};

TransferSet::TransferSet(const Client& client, std::stop_token stop)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = client.settings();
    // Set before `set_multi`, which registers the wake-up with this token.
    impl_->stop = std::move(stop);
    impl_->set_multi(impl_->lease.multi());
}

TransferSet::~TransferSet() {
    // Without the callback, a late stop request cannot wake a handle that is being given back. The
    // transfers leave it next, then the usual cache size is restored for its next user.
    impl_->on_stop.reset();
    while (!impl_->transfers.empty()) impl_->drop(impl_->transfers.begin());
    if (impl_->multi != nullptr && impl_->limited)
        curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, detail::MAX_IDLE_CONNECTIONS);
    // The lease hands the multi handle, with its idle connections, back for reuse.
}

// The sink and the observer are borrowed and must outlive the transfer, while the request may go
// once this returns. Nothing is sent yet; `run` does that. After a failure no transfer exists
// under `id`.
Status TransferSet::add(Id id, const Request& request, StreamSink& sink, bool error_for_status,
                        RequestObserver* observer) {
    if (impl_->multi == nullptr) return fail(setup_error(request.url));
    // A transfer already running under this id is replaced without a result of its own.
    if (auto old = impl_->transfers.find(id); old != impl_->transfers.end()) impl_->drop(old);

    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->url = detail::redact_url(request.url);
    t->sink = &sink;
    t->observer = observer;
    t->stop = &impl_->stop;
    t->error_for_status = error_for_status;
    t->follow_redirects = impl_->settings.follow_redirects;
    t->pool = impl_->lease.pool();
    if (t->pool) t->easy = curl_easy_init();
    if (t->easy == nullptr) return fail(setup_error(request.url));
    for (const auto& [name, value] : request.headers) {
        // On failure the old list stays in `header_list`, and the `Transfer` frees it.
        curl_slist* next = curl_slist_append(t->header_list, (name + ": " + value).c_str());
        if (next == nullptr) return fail(setup_error(request.url));
        t->header_list = next;
    }

    CURL* e = t->easy;
    const ClientSettings& s = impl_->settings;
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_SHARE, t->pool->share);
    // Only the web: a URL from downloaded data must never read local files.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Waiting for a connection that may multiplex only pays where HTTP/2 can be
    // chosen (TLS); over plain HTTP it would hold every other transfer to the host
    // back until the first one has ended.
    if (request.url.size() >= 8 && strncasecmp(request.url.c_str(), "https://", 8) == 0)
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // Keeps libcurl from using signals, which would disturb a program with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Otherwise a proxy's 200 answer to CONNECT would reach `header_line` and pass for the final
    // head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, BUFFER_SIZE);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, s.follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    detail::apply_trust_and_proxy(e, request.url, impl_->proxy);
    // Without a value libcurl's own connect limit applies; without `timeout` the whole request has
    // none.
    if (s.connect_timeout)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(s.connect_timeout->count()));
    if (s.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout->count()));
    if (s.low_speed) {
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, s.low_speed->bytes_per_second);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.low_speed->time.count()));
    }
    if (t->header_list != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    if (request.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST")
            curl_easy_setopt(e, CURLOPT_POST, 1L);
        else
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A POST without a body must still set an empty one, or curl would ask its read callback for
    // data. For other methods, such as PUT, the custom method name replaces the POST that these
    // fields imply.
    if (request.body || request.method == "POST") {
        t->body = request.body.value_or("");
        // The explicit size lets a body contain zero bytes. Curl does not copy the data, hence the
        // copy in `t->body`.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    // Curl skips the progress callback while progress is off, and stop requests are checked there.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    t->sockets = &impl_->lease.sockets();
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, detail::close_socket);
    // Not the `Transfer`, unlike the other callbacks: a pooled connection can be closed long after
    // the transfer that opened it is gone.
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t->sockets);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

    // Ownership passes to the map only after curl has accepted the handle; on failure `t` cleans
    // it up.
    if (curl_multi_add_handle(impl_->multi, e) != CURLM_OK) return fail(setup_error(request.url));
    impl_->transfers.emplace(id, std::move(t));
    return {};
}

// No result is reported for a removed transfer, and an unknown id is ignored.
void TransferSet::remove(Id id) {
    if (auto it = impl_->transfers.find(id); it != impl_->transfers.end()) impl_->drop(it);
}

std::size_t TransferSet::size() const {
    return impl_->transfers.size();
}

// One step of the caller's loop: it returns as soon as something has finished, or after one wait
// of at most `timeout`. An empty list therefore only means that nothing has ended yet.
std::vector<TransferSet::Done> TransferSet::run(std::chrono::milliseconds timeout) {
    std::vector<Done> done;
    if (impl_->multi == nullptr) return done;
    if (impl_->stop.stop_requested()) {
        impl_->cancel_all(done);
        return done;
    }
    int running = 0;
    curl_multi_perform(impl_->multi, &running);
    impl_->collect(done);
    // Returning before the wait keeps finished results from being held back by transfers still
    // running.
    if (!done.empty()) return done;

    // A negative time-out becomes 0, a poll that does not wait.
    int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
    // Ends early on socket activity or on a wake-up, from `wake` or from the stop callback; hence
    // the second stop check.
    curl_multi_poll(impl_->multi, nullptr, 0, ms, nullptr);
    if (impl_->stop.stop_requested()) {
        impl_->cancel_all(done);
        return done;
    }
    curl_multi_perform(impl_->multi, &running);
    impl_->collect(done);
    return done;
}

void TransferSet::limit_connections(std::size_t n) {
    if (impl_->multi == nullptr) return;
    // Remembered so that `close_connections` can set the limit on a new handle and the destructor
    // can lift it.
    impl_->limited = true;
    // 0 would mean no limit to curl.
    impl_->max_connections = static_cast<long>(std::max<std::size_t>(n, 1));
    curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, impl_->max_connections);
}

// Refused while transfers exist, since they are attached to the handle being replaced. If renewing
// fails the result is still true, but the set has no handle left and later calls of `add` fail.
bool TransferSet::close_connections() {
    if (impl_->multi == nullptr || !impl_->transfers.empty()) return false;
    impl_->on_stop.reset();
    // Keeps `wake` in another thread from touching the old handle while it is replaced.
    std::lock_guard lock(impl_->wake_mutex);
    const bool renewed = impl_->lease.renew();
    impl_->set_multi(renewed ? impl_->lease.multi() : nullptr);
    if (renewed && impl_->limited)
        curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, impl_->max_connections);
    return true;
}

// Shuts the sockets that no transfer uses and returns how many. With local ports 50001 and 50002
// open and one transfer on 50001, only 50002 is shut and the result is 1.
std::size_t TransferSet::close_idle_connections() {
    if (impl_->multi == nullptr) return 0;
    std::vector<int> busy;
    for (const auto& [id, t] : impl_->transfers) {
        // The socket of a transfer that is still connecting cannot be told from an idle one, so
        // nothing is closed.
        if (!t->connected) return 0;
        busy.push_back(t->local_port);
    }
    // Gives -1 when the port cannot be read or the socket is not IPv4 or IPv6; such sockets are
    // left alone below.
    auto local_port = [](int fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
        if (address.ss_family == AF_INET)
            return static_cast<int>(ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port));
        if (address.ss_family == AF_INET6)
            return static_cast<int>(ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port));
        return -1;
    };
    detail::Sockets& sockets = impl_->lease.sockets();
    std::lock_guard lock(sockets.mutex);
    // Forgets descriptors that have left the list, as the system may give their numbers to new
    // sockets.
    std::erase_if(impl_->shut, [&](int fd) {
        return std::find(sockets.fds.begin(), sockets.fds.end(), fd) == sockets.fds.end();
    });
    std::size_t closed = 0;
    for (const int fd : sockets.fds) {
        if (impl_->shut.contains(fd)) continue;
        const int port = local_port(fd);
        if (port <= 0 || std::find(busy.begin(), busy.end(), port) != busy.end()) continue;
        // Its server sees the end at once; curl finds it closed before it would reuse it.
        ::shutdown(fd, SHUT_RDWR);
        // The shutdown leaves the descriptor open for curl to close. Remembering it keeps a later
        // call from counting it again.
        impl_->shut.insert(fd);
        ++closed;
    }
    return closed;
}

// Compares counts, not ports: with three sockets, one of them shut, and one transfer, 2 > 1 means
// that one is idle.
bool TransferSet::has_idle_connection() const {
    if (impl_->multi == nullptr) return false;
    detail::Sockets& sockets = impl_->lease.sockets();
    std::lock_guard lock(sockets.mutex);
    const auto open = std::count_if(sockets.fds.begin(), sockets.fds.end(),
                                    [&](int fd) { return !impl_->shut.contains(fd); });
    return static_cast<std::size_t>(open) > impl_->transfers.size();
}

// Ends the wait of a `run` in another thread. The lock pairs with `close_connections`, which may
// leave no handle at all.
void TransferSet::wake() {
    std::lock_guard lock(impl_->wake_mutex);
    if (impl_->multi != nullptr) curl_multi_wakeup(impl_->multi);
}

}  // namespace shared::http
