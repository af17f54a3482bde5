#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/base/json.hpp"
#include "shared/http/http.hpp"
#include "shared/utils/connect_error.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"

using namespace shared;
using namespace std::chrono_literals;
using http::HttpErrorKind;
using test_support::FakeServer;

namespace {

http::Client client(http::ClientSettings s = {}) {
    return http::Client::build(s).value();
}

const http::HttpError& http_error(const Error& e) {
    const http::HttpError* h = http::as_http_error(e);
    EXPECT_NE(h, nullptr) << e.debug();
    static const http::HttpError none;
    return h ? *h : none;
}

class RecordingSink final : public http::StreamSink {
  public:
    Status on_head(const http::ResponseHead& h) override {
        heads.push_back(h);
        return {};
    }
    Status on_chunk(std::string_view c) override {
        ++chunks;
        body.append(c);
        if (fail_after && body.size() >= *fail_after) return fail("sink is full");
        return {};
    }
    std::vector<http::ResponseHead> heads;
    std::string body;
    std::size_t chunks = 0;
    std::optional<std::size_t> fail_after;
};

TEST(HttpClient, StatusErrorsKeepTheCodeAndOnly523CountsAsConnectionLoss) {
    FakeServer server;
    server.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("error page", "text/html");
    });
    server.start();
    struct Case {
        int status;
        std::string text;
        bool connection_loss;
    } cases[] = {
        {404, "HTTP status client error (404 Not Found) for url (URL)", false},
        {400, "HTTP status client error (400 Bad Request) for url (URL)", false},
        {503, "HTTP status server error (503 Service Unavailable) for url (URL)", false},
        {522, "HTTP status server error (522 <unknown status code>) for url (URL)", false},
        {523, "HTTP status server error (523 <unknown status code>) for url (URL)", true},
        {524, "HTTP status server error (524 <unknown status code>) for url (URL)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        std::string url = server.url("/status/" + std::to_string(c.status));
        auto response = client().get(url);
        ASSERT_TRUE(response) << response.error().debug();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->body, "error page");
        Status st = response->error_for_status();
        ASSERT_FALSE(st);
        std::string expected = c.text;
        expected.replace(expected.find("URL"), 3, url);
        EXPECT_EQ(st.error().display(), expected);
        EXPECT_EQ(http_error(st.error()).status, c.status);
        EXPECT_TRUE(http_error(st.error()).is_status());
        EXPECT_FALSE(http_error(st.error()).is_connect());
        EXPECT_EQ(utils::is_connect_error(st.error()), c.connection_loss);

        // A streamed body of an error status is a status error; the sink sees nothing.
        RecordingSink sink;
        auto streamed = client().get_stream(url, sink);
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().display(), expected);
        EXPECT_TRUE(sink.heads.empty());
        EXPECT_EQ(sink.body, "");
    }
}

TEST(HttpClient, RefusedConnectionIsAConnectFailureWithOurOwnText) {
    int port = test_support::closed_port();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto r = client().get("http://user:secret@127.0.0.1:" + std::to_string(port) +
                          "/file?token=hidden#frag");
    ASSERT_FALSE(r);
    const http::HttpError& e = http_error(r.error());
    EXPECT_EQ(e.kind, HttpErrorKind::Connect);
    EXPECT_TRUE(e.is_connect());
    EXPECT_FALSE(e.is_timeout());
    EXPECT_EQ(r.error().display(), "error sending request for url (" + base +
                                       "/file): connection error: Connection refused");
    EXPECT_EQ(r.error().debug().find("secret"), std::string::npos);
    EXPECT_EQ(r.error().debug().find("hidden"), std::string::npos);
    EXPECT_TRUE(utils::is_connect_error(r.error()));
    // Wrapped, it still reads as a lost connection through its text.
    EXPECT_TRUE(utils::is_connect_error(Error(r.error()).context("Sign-in failed")));
}

TEST(HttpClient, ServerThatNeverAnswersTimesOutWithoutBeingAConnectFailure) {
    net_test::SilentServer silent;
    http::ClientSettings s;
    s.timeout = 300ms;
    auto r = client(s).get(silent.url("/slow"));
    ASSERT_FALSE(r);
    const http::HttpError& e = http_error(r.error());
    EXPECT_TRUE(e.is_timeout());
    EXPECT_FALSE(e.is_connect());
    EXPECT_EQ(r.error().display(),
              "error sending request for url (" + silent.url("/slow") + "): operation timed out");
    EXPECT_FALSE(utils::is_connect_error(r.error()));
    EXPECT_TRUE(adaptive_download::is_timeout_error(r.error()));
}

TEST(HttpClient, StopTokenCancelsAWaitingRequestAtOnce) {
    net_test::SilentServer silent;
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto r = client().get(silent.url("/never"), {}, stop.get_token());
    auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_cancelled(r.error())) << r.error().debug();
    // The request has no time limit of its own: only the stop can have ended it. The bound is
    // far above the 200 ms before the stop, for a loaded machine.
    EXPECT_LT(took, 10s);

    // Already stopped: nothing is sent at all.
    FakeServer server;
    server.serve("/x", "x");
    server.start();
    auto again = client().get(server.url("/x"), {}, stop.get_token());
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_cancelled(again.error()));
    EXPECT_EQ(server.requests("/x"), 0u);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
    FakeServer server;
    server.http().Get(
        "/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to"); });
    server.serve("/to", "arrived", "text/plain");
    server.start();

    auto followed = client().get(server.url("/from"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    EXPECT_EQ(followed->url, server.url("/to"));
    EXPECT_EQ(followed->header("content-type"), "text/plain");

    http::ClientSettings s;
    s.follow_redirects = false;
    auto kept = client(s).get(server.url("/from"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 302);
    EXPECT_EQ(kept->header("Location"), "/to");
    EXPECT_EQ(server.requests("/to"), 1u);
}

TEST(HttpClient, PostsFormsAndJsonWithTheirHeaders) {
    FakeServer server;
    server.http().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.get_header_value("Content-Type") + "|" +
                            req.get_header_value("Authorization") + "|" + req.body,
                        "text/plain");
    });
    server.start();

    auto form = client().post_form(server.url("/echo"),
                                   {{"client_id", "abc"}, {"scope", "x y&z=1"}, {"ü", "/"}},
                                   {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(form);
    EXPECT_EQ(
        form->body,
        "application/x-www-form-urlencoded|Bearer t|client_id=abc&scope=x%20y%26z%3D1&%C3%BC=%2F");

    json::Out body;
    body["Properties"] = {{"AuthMethod", "RPS"}};
    body["TokenType"] = "JWT";
    auto js = client().post_json(server.url("/echo"), body);
    ASSERT_TRUE(js);
    EXPECT_EQ(js->body,
              R"(application/json||{"Properties":{"AuthMethod":"RPS"},"TokenType":"JWT"})");
}

TEST(HttpClient, JsonBodiesDecodeOrGiveADecodeError) {
    FakeServer server;
    server.serve("/good", R"({"name":"x"})", "application/json");
    server.serve("/bad", R"({"name":)", "application/json");
    server.start();
    auto good = client().get(server.url("/good"));
    ASSERT_TRUE(good);
    auto v = good->json();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v->find("name")->string(), "x");

    auto bad = client().get(server.url("/bad"));
    ASSERT_TRUE(bad);
    auto e = bad->json();
    ASSERT_FALSE(e);
    EXPECT_TRUE(http_error(e.error()).is_decode());
    EXPECT_FALSE(utils::is_connect_error(e.error()));
}

TEST(HttpClient, StreamsTheBodyChunkByChunkWithTheAnnouncedLength) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
    FakeServer server;
    server.serve("/big", big);
    server.start();

    RecordingSink sink;
    auto head = client().get_stream(server.url("/big"), sink);
    ASSERT_TRUE(head) << head.error().debug();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->content_length, big.size());
    ASSERT_EQ(sink.heads.size(), 1u);
    EXPECT_EQ(sink.heads[0].content_length, big.size());
    EXPECT_GT(sink.chunks, 1u);
    EXPECT_TRUE(sink.body == big);

    // An error of the sink ends the transfer with that error.
    RecordingSink full;
    full.fail_after = 1000;
    auto stopped = client().get_stream(server.url("/big"), full);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), "sink is full");
}

TEST(HttpClient, AcceptsAndDecodesGzip) {
    static const char gz[] =
        "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50\x28"
        "\xcf\x2f\xca\x49\xd1\x51\xc8\x40\x13\x01\x00\xa0\x7d\xcc\x30\x22\x00\x00\x00";
    std::string accept;
    FakeServer server;
    server.http().Get("/gz", [&](const httplib::Request& req, httplib::Response& res) {
        accept = req.get_header_value("Accept-Encoding");
        res.set_header("Content-Encoding", "gzip");
        res.set_content(std::string(gz, sizeof(gz) - 1), "text/plain");
    });
    server.start();
    auto r = client().get(server.url("/gz"));
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->body, "hello gzip world, hello gzip world");
    EXPECT_NE(accept.find("gzip"), std::string::npos);
    EXPECT_NE(accept.find("deflate"), std::string::npos);
}

TEST(HttpClient, BodyCutOffIsABodyErrorThatTheDownloaderRetries) {
    FakeServer server;
    server.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/octet-stream",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(std::string(500, 'a').data(), 500);
                                     return false;  // drops the connection
                                 });
    });
    server.start();
    auto r = client().get(server.url("/cut"));
    ASSERT_FALSE(r);
    const http::HttpError& e = http_error(r.error());
    EXPECT_EQ(e.kind, HttpErrorKind::Body);
    EXPECT_FALSE(e.is_connect());
    EXPECT_EQ(r.error().display(), "error reading response body for url (" + server.url("/cut") +
                                       "): connection closed before message completed");
    // Made directly from the client's error, only the flags count...
    EXPECT_FALSE(utils::is_connect_error(r.error()));
    // ...but the downloader takes it for a time-out, and a wrapped one is a lost connection.
    EXPECT_TRUE(adaptive_download::is_timeout_error(r.error()));
    EXPECT_TRUE(utils::is_connect_error(Error(r.error()).context("Metadata fetch failed")));
    EXPECT_TRUE(e.is_closed());
    EXPECT_TRUE(e.is_short_body());
    // The client's mark counts, not the text: the same words elsewhere are no time-out.
    EXPECT_TRUE(adaptive_download::is_timeout_error(Error(r.error()).context("Fetch failed")));
    EXPECT_FALSE(adaptive_download::is_timeout_error(
        Error::message("mod \"connection closed before message completed\" failed to load")));
}

TEST(HttpClient, EveryClientHasConnectAndMinimumRateLimits) {
    const http::ClientSettings defaults;
    ASSERT_TRUE(defaults.connect_timeout);
    ASSERT_TRUE(defaults.low_speed);
    EXPECT_GT(defaults.low_speed->bytes_per_second, 0);
    EXPECT_EQ(defaults.max_body_bytes, 64u << 20);

    // A server that sends its head and then nothing, and one that never answers:
    // both end with the time-out error once the minimum rate is missed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string head_only =
        "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/head-only";
    std::atomic<bool> done{false};
    std::thread answerer([&] {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::recv(c, buf, sizeof(buf), 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        while (!done) std::this_thread::sleep_for(20ms);
        ::close(c);
    });
    net_test::SilentServer silent;

    http::ClientSettings s;
    s.low_speed = http::LowSpeedLimit{.bytes_per_second = 10, .time = 1s};
    for (const std::string& url : {head_only, silent.url("/never")}) {
        SCOPED_TRACE(url);
        auto r = client(s).get(url);
        ASSERT_FALSE(r);
        EXPECT_TRUE(http_error(r.error()).is_timeout()) << r.error().debug();
        EXPECT_TRUE(adaptive_download::is_timeout_error(r.error()));
    }
    done = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    answerer.join();
}

TEST(HttpClient, BodiesHeldInMemoryAreCapped) {
    FakeServer server;
    server.serve("/announced", std::string(3u << 20, 'a'));
    std::atomic<std::size_t> sent{0};
    server.http().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [&](std::size_t, httplib::DataSink& sink) {
                                             const std::string block(64 * 1024, 'b');
                                             sent += block.size();
                                             return sink.write(block.data(), block.size());
                                         });
    });
    server.serve("/fits", std::string(1u << 20, 'c'));
    server.start();
    http::ClientSettings s;
    s.max_body_bytes = 1u << 20;
    for (const char* path : {"/announced", "/endless"}) {
        SCOPED_TRACE(path);
        auto r = client(s).get(server.url(path));
        ASSERT_FALSE(r);
        EXPECT_EQ(http_error(r.error()).kind, HttpErrorKind::Body);
        EXPECT_EQ(r.error().display(), "error reading response body for url (" + server.url(path) +
                                           "): body larger than 1048576 bytes");
        EXPECT_FALSE(adaptive_download::is_timeout_error(r.error()));
    }
    EXPECT_LT(sent.load(), 32u << 20);
    auto fits = client(s).get(server.url("/fits"));
    ASSERT_TRUE(fits) << fits.error().debug();
    EXPECT_EQ(fits->body.size(), 1u << 20);
}

TEST(HttpClient, SchemesOtherThanHttpAreRefused) {
    auto r = client().get("file:///etc/passwd");
    ASSERT_FALSE(r);
    EXPECT_EQ(http_error(r.error()).kind, HttpErrorKind::Builder);
    EXPECT_FALSE(utils::is_connect_error(r.error()));
}

TEST(HttpClient, ConnectionsAreReusedAcrossClients) {
    FakeServer server;
    std::mutex m;
    std::set<int> ports;
    server.http().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m);
        ports.insert(req.remote_port);
        res.set_content("x", "text/plain");
    });
    server.start();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client().get(server.url("/x")));
    EXPECT_EQ(ports.size(), 1u);
}

TEST(HttpEncoding, EscapesEverythingButUnreservedCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c&d=e/f?g#h%", "a%20b%2Bc%26d%3De%2Ff%3Fg%23h%25"},
        {"\xd0\xaf", "%D0%AF"},
    };
    for (const Case& c : cases) EXPECT_EQ(http::url_encode(c.in), c.out) << c.in;
    // An empty view into a longer text is empty, not the text after it.
    EXPECT_EQ(http::url_encode(std::string_view("a/b").substr(1, 0)), "");
    EXPECT_EQ(http::form_encode({}), "");
    EXPECT_EQ(http::form_encode({{"a", "1"}, {"b c", ""}}), "a=1&b%20c=");
}

TEST(HttpEncoding, FormDecodingUndoesEscapesAndPlusAndKeepsABrokenPercent) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a+b%20c", "a b c"},
        {"%D0%af%2B", "\xd0\xaf+"},
        // A "%" that starts no escape, at the end or before a non-hex digit, stays.
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
    };
    for (const Case& c : cases) EXPECT_EQ(http::form_decode(c.in), c.out) << c.in;
    EXPECT_EQ(http::form_decode(http::url_encode("a b&c=d/\xff")), "a b&c=d/\xff");
}

}  // namespace
