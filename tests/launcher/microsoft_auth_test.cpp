/*
 * Drives the Microsoft sign-in provider against loopback servers, from device code through the
 * Xbox Live exchange to game token and profile, and checks request bodies, poll pauses, error
 * kinds and that secrets stay out of logs. MicrosoftServices answers from a script per path.
 * LoginServer takes over the login endpoints when a poll must go unanswered, and HangUpServer
 * takes over XSTS when the connection must break. The fixture puts their URLs into the provider's
 * options with a clock that moves only when the provider pauses. Scripts are set before the
 * provider sends, and cases sharing a fixture reset the clock and recorded pauses.
 */
#include "launcher/auth/microsoft.hpp"

#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth_backend_support.hpp"
#include "launcher/app/auth_state.hpp"
#include "launcher/auth/auth_flow.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"

namespace {

using launcher::auth::AuthData;
using launcher::auth::AuthMessageProvider;
using launcher::auth::AuthResultData;
using launcher::auth::AuthStep;
using launcher::auth::UserInfo;
using MicrosoftAuthError = launcher::auth::microsoft::AuthError;
using launcher::auth::microsoft::MicrosoftAuthProvider;
using launcher::auth::microsoft::MicrosoftOptions;
using launcher::auth::microsoft::OAuthError;
using MsaKind = launcher::auth::minecraft_msa_auth::MinecraftAuthorizationError::Kind;
using launcher::auth::minecraft_msa_auth::MinecraftAuthorizationError;
using namespace std::chrono_literals;

// Each value is distinct, so a token found in a request body or a log line can be traced to the
// step that issued it.
const std::string DEVICE_CODE = "ms-device-code-5a5a";
const std::string USER_CODE = "ABCD-EFGH";
const std::string MS_ACCESS = "ms-access-77aa";
const std::string MS_REFRESH = "ms-refresh-88bb";
const std::string USER_TOKEN = "xbl-user-token-99cc";
const std::string XSTS_TOKEN = "xsts-token-11dd";
const std::string GAME_TOKEN = "game-token-22ee";
const std::string NEW_REFRESH = "ms-refresh-new-33ff";

// One scripted answer, by default a JSON 200. In LoginServer a status of HANG_UP closes the
// connection in place of a reply.
struct MicrosoftReply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
};

// A server that takes each connection, reads what arrives first and hangs up
// without an answer.
class HangUpServer {
  public:
    HangUpServer() {
        // The listening call fills in port_ as well. Both it and fd_ are set before the thread
        // starts, since the thread reads fd_ at once.
        fd_ = net_test::listen_on_loopback(8, port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;  // shut down
                char buf[4096];
                // Waiting for the first bytes makes the break come after the client has begun its
                // request, not while it connects. The result is ignored because the connection is
                // closed either way.
                [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
                ::close(c);
            }
        });
    }
    // On Linux, shutdown wakes the blocked accept, which then fails and ends the loop. The
    // descriptor is closed only after the join, since its number could otherwise be reused while
    // the thread still accepts on it.
    ~HangUpServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The two Microsoft account endpoints on a bare socket, so that a request can go
// unanswered: each connection gets the next step of its path's script (the last one
// repeats), either a reply or a hang-up with nothing sent.
class LoginServer {
  public:
    // Zero is no valid HTTP status, so it cannot clash with a scripted reply.
    static constexpr int HANG_UP = 0;  // as a status: no answer at all

    // The script is moved in before the thread starts and is not changed afterwards. Each path
    // needs at least one reply, because the last index is taken as size minus one.
    explicit LoginServer(std::map<std::string, std::vector<MicrosoftReply>> script)
        : script_(std::move(script)) {
        fd_ = net_test::listen_on_loopback(8, port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;  // shut down
                serve(c);
                ::close(c);
            }
        });
    }
    ~LoginServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        // The shared HTTP client may still hold connections to this server. Closing them here
        // keeps them from being reused in a later case.
        shared::http::close_idle_connections();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Locked because the server thread does the counting. A path that was never asked for counts
    // as zero.
    std::size_t count(const std::string& path) {
        std::lock_guard lock(mutex_);
        return counts_[path];
    }

  private:
    // Handles one request per connection: read it whole, choose the reply by path and count, send
    // it and let the caller close. A client that leaves early ends the method before anything is
    // counted.
    void serve(int c) {
        // The head, then as much body as it announces.
        std::string in;
        char buf[4096];
        std::size_t end = std::string::npos;
        // A request can arrive in several pieces, so reading goes on until the blank line that
        // ends the head has been seen.
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t length = 0;
        // The 16 skips the header name, colon and space, and stoul stops at the line end. Matches
        // beyond the head are ignored, so body text cannot pass for a length. Without the header
        // the length stays 0.
        if (auto at = in.find("Content-Length: "); at != std::string::npos && at < end)
            length = std::stoul(in.substr(at + 16));
        // The 4 is the blank line. With the head ending at byte 120 and a body of 50, reading
        // stops at 174 bytes. Closing with unread bytes could reset the connection and lose the
        // reply.
        while (in.size() < end + 4 + length) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        // Takes what lies between the first two spaces: "POST /oauth20_token.srf HTTP/1.1" gives
        // "/oauth20_token.srf".
        const std::size_t from = in.find(' ') + 1;
        const std::string path = in.substr(from, in.find(' ', from) - from);
        // A path without a script is answered with 404.
        MicrosoftReply r{404, ""};
        {
            std::lock_guard lock(mutex_);
            // The old count is the step to play, clamped to the last: with three steps, requests 1
            // to 4 get steps 0, 1, 2 and 2. Hang-ups are counted too, so tests can see requests
            // that got no answer.
            const std::size_t i = counts_[path]++;
            if (auto it = script_.find(path); it != script_.end())
                r = it->second[std::min(i, it->second.size() - 1)];
        }
        if (r.status == HANG_UP) return;
        // The reply announces that the connection closes, so the client opens a new one for its
        // next request and each gets its own step.
        const std::string out = "HTTP/1.1 " + std::to_string(r.status) +
                                " X\r\nContent-Type: " + r.type +
                                "\r\nContent-Length: " + std::to_string(r.body.size()) +
                                "\r\nConnection: close\r\n\r\n" + r.body;
        // Without MSG_NOSIGNAL a client that has already gone would raise SIGPIPE and end the
        // whole test program.
        [[maybe_unused]] auto n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }

    std::map<std::string, std::vector<MicrosoftReply>> script_;
    std::map<std::string, std::size_t> counts_;
    std::mutex mutex_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The Microsoft account service, Xbox Live and the game services in one fake: each
// endpoint answers from its script (the last entry repeats) and records bodies.
class MicrosoftServices {
  public:
    // Looked up at each request, so a test can replace an entry after construction. Routes are
    // registered only for the paths the constructor sets, so a new key would get no handler.
    std::map<std::string, std::vector<MicrosoftReply>> script;
    // Request bodies by path, in order of arrival. Their number also serves as the request count
    // and as the position in the script.
    std::map<std::string, std::vector<std::string>> bodies;
    std::vector<std::string> auth_headers;

    MicrosoftServices() {
        // This default leaves out the interval, so polling uses the provider's own 5 s. The 900 s
        // expiry does not lengthen the polling, which the deadline test sees end after 300 s.
        script["/oauth20_connect.srf"] = {
            {200, R"({"device_code":")" + DEVICE_CODE + R"(","user_code":")" + USER_CODE +
                      R"(","verification_uri":"https://ms.test/link","expires_in":900})"}};
        script["/oauth20_token.srf"] = {{200, token_body(true)}};
        // Two user hashes are offered here, and the identity token is later expected to carry
        // HASH1.
        script["/user/authenticate"] = {
            {200, R"({"Token":")" + USER_TOKEN +
                      R"(","DisplayClaims":{"xui":[{"uhs":"HASH1"},{"uhs":"HASH2"}]}})"}};
        script["/xsts/authorize"] = {{200, R"({"Token":")" + XSTS_TOKEN +
                                               R"(","DisplayClaims":{"xui":[{"uhs":"HASH1"}]}})"}};
        script["/authentication/login_with_xbox"] = {{200, game_body("\"Bearer\"", "86400")}};
        script["/minecraft/profile"] = {
            {200, R"({"id":"0123456789abcdef0123456789abcdef","name":"Steve","skins":[]})"}};
        for (const auto& [path, _] : script) {
            // The handler outlives the loop, so it captures its own copy of the path.
            std::string p = path;
            auto handler = [this, p](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex);
                // The body is stored before the reply is chosen, so size minus one is this
                // request's index, 0 for the first.
                bodies[p].push_back(req.body);
                if (p == "/minecraft/profile")
                    auth_headers.push_back(req.get_header_value("Authorization"));
                auto& s = script[p];
                // The index counts earlier requests even if the script was replaced since. After
                // five polls, a new script with one entry is asked for index 5 and clamped to
                // entry 0.
                std::size_t i = std::min(bodies[p].size() - 1, s.size() - 1);
                res.status = s[i].status;
                res.set_content(s[i].body, s[i].type);
            };
            if (p == "/minecraft/profile")
                server.http().Get(p, handler);
            else
                server.http().Post(p, handler);
        }
        server.start();
    }
    // Runs before the server member is destroyed, so the client's idle connections are closed
    // while the server still exists.
    ~MicrosoftServices() { shared::http::close_idle_connections(); }

    // Without the refresh token the member is left out entirely, not set to null or to an empty
    // string.
    static std::string token_body(bool with_refresh) {
        return R"({"token_type":"bearer","access_token":")" + MS_ACCESS + "\"" +
               (with_refresh ? R"(,"refresh_token":")" + MS_REFRESH + "\"" : std::string()) + "}";
    }
    // Both arguments are pasted in as raw JSON, so a string needs its own quotes. This lets a test
    // send values such as -1 or 4294967296 as numbers.
    static std::string game_body(const std::string& type, const std::string& expires) {
        return R"({"username":"uuid-ish","access_token":")" + GAME_TOKEN + R"(","token_type":)" +
               type + R"(,"expires_in":)" + expires + "}";
    }
    std::size_t count(const std::string& p) {
        std::lock_guard lock(mutex);
        return bodies[p].size();
    }

    test_support::FakeServer server;
    std::mutex mutex;
};

class MicrosoftAuthTest : public ::testing::Test {
  protected:
    // `xsts_base`, when given, puts the XSTS endpoint on another server.
    MicrosoftAuthProvider provider(MicrosoftServices& s, const std::string& xsts_base = "") {
        return MicrosoftAuthProvider(options(s, xsts_base));
    }
    // The base URLs decide where requests go, while the host names only appear inside request
    // bodies and scopes. Bodies can thus be compared with their production form though all traffic
    // stays on loopback. The functions set here use the fixture, so a provider must not outlive
    // it.
    MicrosoftOptions options(MicrosoftServices& s, const std::string& xsts_base = "") {
        MicrosoftOptions o;
        o.login_base = o.services_base = s.server.url();
        o.client_id = "0000000048183522";
        launcher::auth::minecraft_msa_auth::XboxEndpoints x;
        x.user_auth_base = x.xsts_base = x.services_base = s.server.url();
        if (!xsts_base.empty()) x.xsts_base = xsts_base;
        x.user_auth_host = "user.auth.xboxlive.com";
        x.auth_domain = "auth.xboxlive.com";
        x.services_host = "api.minecraftservices.com";
        o.xbox = x;
        // Links are recorded and no browser is opened.
        o.opener = rec.opener();
        // The fake clock moves by each pause, so the deadline is reached without waiting.
        o.sleeper = [this](std::chrono::milliseconds d, std::stop_token) -> shared::Status {
            // The pause is recorded and added to the clock, and success is returned at once, so
            // minutes of polling pass in no real time.
            rec.pauses.push_back(d);
            now += d;
            return {};
        };
        o.clock = [this] { return now; };
        return o;
    }
    // Starts at the clock's zero point. Tests that loop over cases set it back, or a later case
    // would begin with time already spent.
    std::chrono::steady_clock::time_point now{};
    auth_test::Recorder rec;
    auth_test::Logs logs;
    std::shared_ptr<AuthMessageProvider> messages = AuthMessageProvider::create({});
    // Values that must not turn up in logs or error texts. The user code is left out because it is
    // part of the link shown to the player.
    const std::vector<std::string> secrets{DEVICE_CODE, MS_ACCESS,  MS_REFRESH, USER_TOKEN,
                                           XSTS_TOKEN,  GAME_TOKEN, NEW_REFRESH};
};

TEST_F(MicrosoftAuthTest, DeviceCodeSignInPollsThenExchangesAndReadsTheProfile) {
    MicrosoftServices s;
    auto pending = MicrosoftReply{400, R"({"error":"authorization_pending"})"};
    auto slow = MicrosoftReply{400, R"({"error":"slow_down","error_description":"wait"})"};
    s.script["/oauth20_token.srf"] = {
        pending, slow, slow, pending, {200, MicrosoftServices::token_body(true)}};
    MicrosoftAuthProvider p = provider(s);

    // No stored account is passed, so the flow has to begin with the device code and not with a
    // profile check or refresh.
    auto run = launcher::auth::auth_flow::run_auth(std::nullopt, p, *messages);
    ASSERT_TRUE(run.result) << run.result.error().chain();
    EXPECT_EQ(*run.result, (AuthData{GAME_TOKEN, MS_REFRESH,
                                     UserInfo{"0123456789abcdef0123456789abcdef", "Steve"}}));
    // The first pending answer waits the default 5 s. Each slow_down adds 5 s, giving 10 and 15,
    // and the last pending keeps 15 because the increase is permanent. Nothing is waited after the
    // token arrives.
    EXPECT_EQ(rec.pauses, (std::vector<std::chrono::milliseconds>{5s, 10s, 15s, 15s}));
    EXPECT_EQ(rec.opened, std::vector<std::string>{"https://ms.test/link?otc=ABCD-EFGH"});
    EXPECT_FALSE(messages->get_message());  // cleared on success

    // Compared as whole strings, so parameter order and percent-encoding count as well as the
    // values.
    EXPECT_EQ(s.bodies["/oauth20_connect.srf"][0],
              "scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&client_id=0000000048183522&"
              "response_type=device_code");
    EXPECT_EQ(s.bodies["/oauth20_token.srf"][0],
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=" +
                  DEVICE_CODE + "&client_id=0000000048183522");
    // From here each body carries the token issued by the step before: the account token here, the
    // user token to XSTS, and the XSTS token with the user hash to the game login.
    EXPECT_EQ(
        s.bodies["/user/authenticate"][0],
        R"({"Properties":{"AuthMethod":"RPS","RpsTicket":")" + MS_ACCESS +
            R"(","SiteName":"user.auth.xboxlive.com"},"RelyingParty":"http://auth.xboxlive.com","TokenType":"JWT"})");
    EXPECT_EQ(s.bodies["/xsts/authorize"][0],
              R"({"Properties":{"SandboxId":"RETAIL","UserTokens":[")" + USER_TOKEN +
                  R"("]},"RelyingParty":"rp://api.minecraftservices.com/","TokenType":"JWT"})");
    EXPECT_EQ(s.bodies["/authentication/login_with_xbox"][0],
              R"({"identityToken":"XBL3.0 x=HASH1;)" + XSTS_TOKEN + R"("})");
    // One entry means the profile was read once, with the game token and not with an account or
    // Xbox token.
    EXPECT_EQ(s.auth_headers, std::vector<std::string>{"Bearer " + GAME_TOKEN});

    // A refresh repeats the exchange; a refresh reply without a refresh token yields none.
    s.script["/oauth20_token.srf"] = {{200, MicrosoftServices::token_body(false)}};
    auto refreshed = p.refresh(MS_REFRESH, {});
    ASSERT_TRUE(refreshed) << refreshed.error().chain();
    EXPECT_EQ(*refreshed, AuthStep::tokens(AuthResultData{GAME_TOKEN, std::nullopt}));
    EXPECT_EQ(
        s.bodies["/oauth20_token.srf"].back(),
        "grant_type=refresh_token&refresh_token=" + MS_REFRESH +
            "&scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&client_id=0000000048183522");
    // One request from the sign-in and one from the refresh, so nothing of the Xbox exchange is
    // reused between them.
    EXPECT_EQ(s.count("/user/authenticate"), 2u);
    logs.expect_absent(secrets);
}

TEST_F(MicrosoftAuthTest, PollingEndsOnDeadlineExpiryAndDenial) {
    struct Case {
        const char* name;
        std::vector<MicrosoftReply> polls;
        // True expects the provider's own AuthError, false an OAuthError. An expired_token answer
        // counts as a timeout just like running past the polling window.
        bool timeout;
    };
    const Case cases[] = {
        {"never confirmed", {{400, R"({"error":"authorization_pending"})"}}, true},
        {"expired",
         {{400, R"({"error":"authorization_pending"})"}, {400, R"({"error":"expired_token"})"}},
         true},
        {"denied", {{400, R"({"error":"access_denied","error_description":"no"})"}}, false},
        {"not json", {{200, "<html>", "text/html"}}, false},
        {"empty error body", {{500, "", "application/json"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicrosoftServices s;
        s.script["/oauth20_token.srf"] = c.polls;
        // The fixture is shared by the cases, so clock and pauses start afresh for each one.
        now = {};
        rec.pauses.clear();
        MicrosoftAuthProvider p = provider(s);
        auto r = p.authenticate(*messages, {});
        ASSERT_FALSE(r);
        const MicrosoftAuthError* t = r.error().get_if<MicrosoftAuthError>();
        // Comparing both sides checks each direction: a timeout must give this error type and
        // another failure must not.
        EXPECT_EQ(t != nullptr, c.timeout) << r.error().chain();
        if (!c.timeout) {
            EXPECT_NE(r.error().get_if<OAuthError>(), nullptr) << r.error().chain();
        }
        // Without an account token the Xbox exchange must not begin.
        EXPECT_EQ(s.count("/user/authenticate"), 0u);
        // The link stays posted after a failure.
        ASSERT_TRUE(messages->get_message());
        EXPECT_EQ(messages->get_message()->code(), USER_CODE);
        if (std::string(c.name) == "never confirmed") {
            // 5 s apart from 0 to 300 s: 61 requests, the pass at 300 s sends none.
            EXPECT_EQ(s.count("/oauth20_token.srf"), 61u);
        }
        // The error's debug text is searched together with the logs, since a caller may print it.
        logs.expect_absent(secrets, r.error().debug());
    }
}

// The pause after each poll: the device response's own interval (at least a second, at
// most the polling window); a poll that gets no answer doubles it, up to 10 s; slow_down adds 5 s
// for good.
TEST_F(MicrosoftAuthTest, PollPausesFollowTheIntervalAndRequestsWithoutAnswer) {
    const MicrosoftReply none{LoginServer::HANG_UP, ""};
    const MicrosoftReply pending{400, R"({"error":"authorization_pending"})"};
    const MicrosoftReply slow{400, R"({"error":"slow_down"})"};
    const MicrosoftReply token{200, MicrosoftServices::token_body(true)};
    // The interval is a raw JSON fragment with its leading comma, so an empty string leaves the
    // member out and null can be sent as such.
    const auto device = [](const std::string& interval) {
        return MicrosoftReply{
            200, R"({"device_code":")" + DEVICE_CODE + R"(","user_code":")" + USER_CODE +
                     R"(","verification_uri":"https://ms.test/link")" + interval + "}"};
    };
    struct Case {
        const char* name;
        // The large values sit at conversion limits: 9223372036854776 s is just past what signed
        // 64-bit milliseconds hold, and 18446744073709551615 is the largest unsigned 64-bit
        // number. They must be capped before they are converted, or they could wrap to a short or
        // negative pause.
        std::string interval;  // the device response's member, if any
        std::vector<MicrosoftReply> polls;
        // One entry fewer than the polls, because the last poll brings the token and no pause
        // follows it.
        std::vector<std::chrono::milliseconds> pauses;
    };
    // In "no answer after slow_down" the pause grows from 5 to 10 and 15 s, then doubling gives
    // 30, which is capped at 10, so an unanswered poll can also shorten the pause. In "slow_down
    // after no answer" 1 s doubles to 2 and then gains 5 to make 7.
    const Case cases[] = {
        {"default interval", "", {pending, pending, token}, {5s, 5s}},
        {"null interval", R"(,"interval":null)", {pending, token}, {5s}},
        {"interval 2", R"(,"interval":2)", {pending, pending, token}, {2s, 2s}},
        // Never faster than once a second, whatever the service asks.
        {"interval 0", R"(,"interval":0)", {pending, pending, token}, {1s, 1s}},
        {"no answer at 0 s", R"(,"interval":0)", {none, pending, token}, {2s, 2s}},
        {"no answer at 2 s", R"(,"interval":2)", {none, pending, token}, {4s, 4s}},
        {"no answer twice, capped", R"(,"interval":3)", {none, none, none, token}, {6s, 10s, 10s}},
        {"no answer after slow_down",
         R"(,"interval":5)",
         {slow, slow, none, pending, token},
         {10s, 15s, 10s, 10s}},
        {"slow_down after no answer", R"(,"interval":1)", {none, slow, token}, {2s, 7s}},
        // An interval beyond the polling window waits until its end, however large.
        {"interval of the whole window", R"(,"interval":300)", {pending, token}, {300s}},
        {"interval past the window", R"(,"interval":301)", {pending, token}, {300s}},
        {"interval past milliseconds", R"(,"interval":9223372036854776)", {pending, token}, {300s}},
        {"interval past 2^63", R"(,"interval":9223372036854775808)", {pending, token}, {300s}},
        {"largest interval", R"(,"interval":18446744073709551615)", {pending, token}, {300s}},
        {"largest interval, no answer",
         R"(,"interval":18446744073709551615)",
         {none, token},
         {10s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicrosoftServices s;  // Xbox Live and the game services
        LoginServer login(
            {{"/oauth20_connect.srf", {device(c.interval)}}, {"/oauth20_token.srf", c.polls}});
        // A pause of 300 s ends exactly at the close of the window, and the cases with that pause
        // still expect the poll due at that moment to be sent and its token accepted.
        now = {};
        rec.pauses.clear();
        MicrosoftOptions o = options(s);
        // Only the login endpoints move to the scripted socket; the exchange and the game services
        // stay with the other fake.
        o.login_base = login.url();
        MicrosoftAuthProvider p(o);
        auto r = p.authenticate(*messages, {});
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, AuthStep::tokens(AuthResultData{GAME_TOKEN, MS_REFRESH}));
        EXPECT_EQ(rec.pauses, c.pauses);
        // Unanswered requests are counted by the server too, so equality shows that the HTTP
        // client does not quietly resend a poll that was hung up on.
        EXPECT_EQ(login.count("/oauth20_token.srf"), c.polls.size());
    }
}

// Each case spoils one endpoint and leaves the others working. Starting from refresh skips the
// device code and polling and goes straight to the exchange.
TEST_F(MicrosoftAuthTest, ExchangeErrorsMapToTheirVariants) {
    struct Case {
        const char* name;
        std::string path;
        MicrosoftReply reply;
        MsaKind kind;
        // Empty means that no HTTP cause is checked for this case.
        std::optional<int> status;  // of the HTTP error kept as cause
    };
    // A 401 from XSTS is read for its XErr. 2148916233 gives NoXbox when Redirect is present but
    // MissingClaims when it is absent, as do an unknown code and a body that is not JSON. A 403 is
    // a plain request error that keeps its status. For the game login, 4294967296 is one more than
    // an unsigned 32-bit expiry can hold.
    const Case cases[] = {
        {"no xbox",
         "/xsts/authorize",
         {401, R"({"Identity":"0","XErr":2148916233,"Message":"","Redirect":"https://x"})"},
         MsaKind::NoXbox,
         {}},
        {"family",
         "/xsts/authorize",
         {401, R"({"Identity":"0","XErr":2148916238,"Message":"","Redirect":"https://x"})"},
         MsaKind::AddToFamily,
         {}},
        {"other xerr",
         "/xsts/authorize",
         {401, R"({"Identity":"0","XErr":1,"Message":"","Redirect":"https://x"})"},
         MsaKind::MissingClaims,
         {}},
        {"xsts 401 no redirect",
         "/xsts/authorize",
         {401, R"({"Identity":"0","XErr":2148916233,"Message":""})"},
         MsaKind::MissingClaims,
         {}},
        {"xsts 401 not json",
         "/xsts/authorize",
         {401, "<html>" + XSTS_TOKEN, "text/html"},
         MsaKind::MissingClaims,
         {}},
        {"xsts 403", "/xsts/authorize", {403, "{}"}, MsaKind::Request, 403},
        {"user auth 401", "/user/authenticate", {401, "{}"}, MsaKind::Request, 401},
        {"empty xui",
         "/user/authenticate",
         {200, R"({"Token":"t","DisplayClaims":{"xui":[]}})"},
         MsaKind::MissingClaims,
         {}},
        {"lower-case bearer",
         "/authentication/login_with_xbox",
         {200, MicrosoftServices::game_body("\"bearer\"", "1")},
         MsaKind::Request,
         {}},
        {"negative expiry",
         "/authentication/login_with_xbox",
         {200, MicrosoftServices::game_body("\"Bearer\"", "-1")},
         MsaKind::Request,
         {}},
        {"expiry past u32",
         "/authentication/login_with_xbox",
         {200, MicrosoftServices::game_body("\"Bearer\"", "4294967296")},
         MsaKind::Request,
         {}},
        {"login 500", "/authentication/login_with_xbox", {500, ""}, MsaKind::Request, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicrosoftServices s;
        s.script[c.path] = {c.reply};
        MicrosoftAuthProvider p = provider(s);
        auto r = p.refresh(MS_REFRESH, {});
        ASSERT_FALSE(r);
        const auto* e = r.error().get_if<MinecraftAuthorizationError>();
        ASSERT_NE(e, nullptr) << r.error().chain();
        EXPECT_EQ(e->kind, c.kind) << r.error().chain();
        if (c.status) {
            ASSERT_FALSE(r.error().causes().empty());
            // The HTTP error is kept as the first cause, so callers can still learn the status
            // behind the more general kind.
            const auto* h = shared::http::as_http_error(r.error().causes().front());
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->status, c.status);
        }
        if (c.path == "/user/authenticate") {
            EXPECT_EQ(s.count("/xsts/authorize"), 0u);
        }
        // A failure in either Xbox step must end the exchange before the game login is asked.
        if (c.path != "/authentication/login_with_xbox") {
            EXPECT_EQ(s.count("/authentication/login_with_xbox"), 0u);
        }
        // One XSTS case puts a token into its HTML body, so this also checks that an unreadable
        // reply is not quoted in the error.
        logs.expect_absent(secrets, r.error().debug());
    }
}

TEST_F(MicrosoftAuthTest, ProfileRejectionsAreStatusErrors) {
    MicrosoftServices s;
    s.script["/minecraft/profile"] = {{401, ""}};
    MicrosoftAuthProvider p = provider(s);
    auto r = p.get_user_info(GAME_TOKEN, {});
    ASSERT_FALSE(r);
    ASSERT_NE(shared::http::as_http_error(r.error()), nullptr);
    // The provider passes the refusal on as an HTTP error with its status, without wrapping it in
    // a sign-in error.
    EXPECT_EQ(shared::http::as_http_error(r.error())->status, 401);
    // Every pass refused: refresh and profile alternate until the pass limit.
    auto run = launcher::auth::auth_flow::run_auth(
        AuthData{GAME_TOKEN, MS_REFRESH, UserInfo{"u", "Steve"}}, p, *messages);
    ASSERT_FALSE(run.result);
    // Refreshing succeeds each time but the new token is refused again, so nothing except the pass
    // limit ends the loop.
    EXPECT_EQ(run.passes, launcher::auth::auth_flow::MAX_AUTH_PASSES);
    EXPECT_FALSE(p.get_auth_url());
    logs.expect_absent(secrets);
}

// Where the sign-in link goes: `otc` begins the query, or follows the pairs the
// verification URI already has.
TEST_F(MicrosoftAuthTest, VerificationLinkForms) {
    // The key is part of the case because the link is accepted under verification_uri and under
    // verification_url.
    struct Case {
        const char* key;
        const char* uri;
        const char* link;  // empty: refused, nothing opened
    };
    // A bare trailing "?" takes the new pair without "&". A fragment stays at the end, so
    // "?a=1#top" becomes "?a=1&otc=ABCD-EFGH#top"; placed after "#", the code would not be sent to
    // the server. The file address is refused for not being a web link.
    const Case cases[] = {
        {"verification_uri", "https://ms.test/link", "https://ms.test/link?otc=ABCD-EFGH"},
        {"verification_uri", "https://ms.test/link?lang=en-US&x=1",
         "https://ms.test/link?lang=en-US&x=1&otc=ABCD-EFGH"},
        {"verification_uri", "https://ms.test/link?", "https://ms.test/link?otc=ABCD-EFGH"},
        {"verification_uri", "https://ms.test/link?a=1#top",
         "https://ms.test/link?a=1&otc=ABCD-EFGH#top"},
        {"verification_url", "https://ms.test/old?p=2", "https://ms.test/old?p=2&otc=ABCD-EFGH"},
        {"verification_uri", "file:///etc/passwd?x=1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        MicrosoftServices s;
        s.script["/oauth20_connect.srf"] = {{200, R"({"device_code":")" + DEVICE_CODE +
                                                      R"(","user_code":")" + USER_CODE + R"(",")" +
                                                      c.key + R"(":")" + c.uri + R"("})"}};
        // Links opened by the previous case are dropped, so the comparison below sees one link at
        // most.
        rec.opened.clear();
        MicrosoftAuthProvider p = provider(s);
        auto r = p.authenticate(*messages, {});
        if (*c.link == '\0') {
            EXPECT_FALSE(r);
            EXPECT_TRUE(rec.opened.empty());
            // The refusal comes before polling, so no token is requested for a sign-in the player
            // has no way to confirm.
            EXPECT_EQ(s.count("/oauth20_token.srf"), 0u);
            continue;
        }
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(rec.opened, std::vector<std::string>{c.link});
    }
}

// A connection that breaks off under the XSTS request, before or during its reply,
// ends the sign-in as a lost connection (the player is shown offline), and the
// game-services login is never asked.
TEST_F(MicrosoftAuthTest, ConnectionLostDuringXstsIsOffline) {
    test_support::FakeServer cut;
    cut.http().Post("/xsts/authorize", [](const httplib::Request&, httplib::Response& res) {
        // Announces 128 bytes but sends 12 before stopping, so the client has the status and the
        // start of the body and then loses the connection.
        res.set_content_provider(128, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write(R"({"Token":"xs)", 12);
                                     return false;  // hang up mid-body
                                 });
    });
    cut.start();
    HangUpServer hang_up;
    struct Case {
        const char* name;
        std::string xsts_base;
    };
    const Case cases[] = {{"before the reply", hang_up.url()}, {"during the reply", cut.url()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicrosoftServices s;
        s.script["/minecraft/profile"] = {{401, ""}};  // the stored token is refused: refresh
        // Calling refresh directly shows the error itself: a lost connection inside the exchange
        // is reported as kind Request.
        auto r = provider(s, c.xsts_base).refresh(MS_REFRESH, {});
        ASSERT_FALSE(r);
        ASSERT_NE(r.error().get_if<MinecraftAuthorizationError>(), nullptr) << r.error().chain();
        EXPECT_EQ(r.error().get_if<MinecraftAuthorizationError>()->kind, MsaKind::Request);
        EXPECT_EQ(s.count("/authentication/login_with_xbox"), 0u);

        net_test::LogCapture task_log("launcher::app::auth_state");
        // The same break is now reached through the whole task: the stored token is refused with
        // 401, the refresh gets an account token and a user token, and XSTS then drops the
        // connection.
        auto result = launcher::app::auth_state::run_auth_task_with(
            AuthData{GAME_TOKEN, MS_REFRESH, UserInfo{"u", "Steve"}},
            {shared::version::extra_version_metadata::MicrosoftAuthBackend{}},
            std::unique_ptr<launcher::auth::AuthProvider>(
                std::make_unique<MicrosoftAuthProvider>(provider(s, c.xsts_base))),
            messages);
        // Offline and not an error status: no account data is handed out, and the task logs
        // nothing, since a lost connection is an expected state.
        EXPECT_EQ(result.status, launcher::app::auth_state::AuthStatus::Offline);
        EXPECT_FALSE(result.auth_data);
        EXPECT_TRUE(task_log.records().empty());
        logs.expect_absent(secrets, r.error().debug());
    }
}

}  // namespace
