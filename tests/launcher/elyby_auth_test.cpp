/*
 * Plays both ends of an Ely.by sign-in against the real provider and its redirect server: a fake
 * account host answers the token and profile requests, and the test acts as the browser. A sign-in
 * runs on a second thread and blocks there. The fixture's opener records the link it would have
 * opened, and the test reads the port and the state from that link before it sends a redirect
 * back. The code then travels from the redirect through the exchange to the fake token endpoint,
 * and its reply decides both the browser's answer and the sign-in's result. Further tests drive
 * the redirect server, the exchange and the query parser directly.
 */
#include "launcher/auth/elyby.hpp"

#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "auth_backend_support.hpp"
#include "launcher/auth/auth_flow.hpp"
#include "launcher/auth/auth_storage.hpp"
#include "shared/build_constants.hpp"
#include "shared/http/http.hpp"
#include "support/fake_server.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_home.hpp"

namespace {

namespace evm = shared::version::extra_version_metadata;
namespace elyby = launcher::auth::elyby;
using launcher::auth::AuthData;
using launcher::auth::AuthMessageProvider;
using launcher::auth::AuthStep;
using launcher::auth::UserInfo;
using namespace std::chrono_literals;

const std::string CLIENT_ID = "vorn-client";
// The tests require that the logs lack this and the other credentials, so a value that also turns
// up in ordinary log text would make them fail.
const std::string SECRET = "ely-client-secret-4c4c";
const std::string ACCESS = "ely-access-token-7e7e";
const std::string BAD_CODE = "code-refused-1b1b";
const std::string GOOD_CODE = "code/good 2d2d";  // sent percent- and "+"-encoded
// What a browser would put in the query for GOOD_CODE: %2F decodes to "/" and "+" to a space.
const std::string GOOD_CODE_SENT = "code%2Fgood+2d2d";

struct Reply {
    int status = 200;
    std::string body;
};

// The token goes into the JSON unescaped, so it must hold no quote or backslash. The refresh token
// is there to be ignored: the sign-in test expects a result without one.
std::string bearer_reply(const std::string& token) {
    return R"({"token_type":"Bearer","access_token":")" + token +
           R"(","refresh_token":"unused","expires_in":86400})";
}

// The Ely.by account host: the token endpoint answers by code, the account
// information endpoint checks the bearer token.
class ElyByService {
  public:
    std::map<std::string, Reply> by_code;  // by the code as the form carries it
    // Takes precedence over by_code, which is then not looked at.
    std::optional<Reply> fixed;            // answers every code when set

    // Both handlers are registered before start(), since the server's threads look them up once it
    // listens.
    ElyByService() {
        server.http().Post(
            "/api/oauth2/v1/token", [this](const httplib::Request& req, httplib::Response& res) {
                // Runs on a thread of the server while the test's thread may be setting replies or
                // reading the bodies.
                std::lock_guard lock(mutex);
                bodies.push_back(req.body);
                // An unknown code gets the reply that the exchange takes for a refused code, so a
                // test need not register the codes it wants refused.
                Reply r = fixed ? *fixed : Reply{400, R"({"error":"invalid_request"})"};
                if (!fixed) {
                    // The code is the last field, as the exchange sends it.
                    const auto at = req.body.rfind("&code=");
                    // Skips the 6 characters of "&code=" and leaves the rest encoded, so the keys
                    // of by_code must be encoded the same way. A body without the field is looked
                    // up under an empty key.
                    auto it = by_code.find(at == std::string::npos ? "" : req.body.substr(at + 6));
                    if (it != by_code.end()) r = it->second;
                }
                res.status = r.status;
                res.set_content(r.body, "application/json");
            });
        server.http().Get("/api/account/v1/info", [](const httplib::Request& req,
                                                     httplib::Response& res) {
            // Any token but ACCESS counts as revoked, which is how the stored-account test gets
            // its 401.
            if (req.get_header_value("Authorization") != "Bearer " + ACCESS) {
                res.status = 401;
                res.set_content(R"({"name":"Unauthorized","status":401})", "application/json");
                return;
            }
            res.set_content(
                R"({"id":1,"uuid":"ffc8fdc9-5824-509e-8a57-c99b940fb996","username":"ErickSkrauch","email":"e@x"})",
                "application/json");
        });
        server.start();
    }
    // The destructor's body runs before the members are destroyed, so the client's idle
    // connections to this server are closed while it still exists.
    ~ElyByService() { shared::http::close_idle_connections(); }

    // Set from the test's thread while the server's threads read it.
    void answer_every_code(Reply r) {
        std::lock_guard lock(mutex);
        fixed = std::move(r);
    }

    // Hands out a copy made under the lock, so the caller can compare it while requests still
    // arrive.
    std::vector<std::string> token_bodies() {
        std::lock_guard lock(mutex);
        return bodies;
    }

    test_support::FakeServer server;
    std::mutex mutex;
    std::vector<std::string> bodies;
};

// A TCP connection to the redirect server made by hand, for what browsers do
// besides requests: spare connections that send nothing.
class RawConnection {
  public:
    // Connects to the loopback address at once. A failure is kept in connected_ rather than
    // reported, because some tests connect to prove that a port has been released.
    explicit RawConnection(int port, bool v6 = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (v6) {
            sockaddr_in6 addr{};
            addr.sin6_family = AF_INET6;
            addr.sin6_addr = in6addr_loopback;
            addr.sin6_port = htons(static_cast<std::uint16_t>(port));
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        }
        // Bounds each recv, so a server that keeps the connection open makes closed_by_server()
        // return false after 30 s instead of hanging the test.
        timeval tv{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() { close(); }
    bool connected() const { return connected_; }
    // Can be called more than once: clearing fd_ keeps the destructor from closing a number that
    // the system may have given to another descriptor since.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool send_all(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            // send may take part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
            // closed by the server into an error here; without it SIGPIPE would end the test
            // program.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // True when the server closes the connection (within the 30 s receive limit),
    // after any reply it sends.
    bool closed_by_server() {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // A reset counts as closing too: TCP may send one instead of an orderly end when a
            // socket is closed with received bytes still unread, as can happen to an oversized
            // request.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
            if (n < 0) return false;
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// Gives each test a provider whose browser is a list of links, and the helpers to wait for a link,
// take it apart and answer it.
class ElyByAuthTest : public test_support::TempHome {
  protected:
    // Overrides the two addresses and the opener in `o` and keeps its time limits. The opener
    // holds `this`, so the provider must not be used after the fixture is gone.
    elyby::ElyByAuthProvider provider(const std::string& account_base, elyby::ElyByOptions o = {}) {
        o.account_base = account_base;
        o.base_url = "https://ely.test/";
        o.opener = [this](std::string_view url) -> shared::Status {
            // Called on the sign-in's thread, while the test's thread waits in wait_for_link().
            std::lock_guard lock(mutex);
            opened.emplace_back(url);
            opened_cv.notify_all();
            return {};
        };
        return elyby::ElyByAuthProvider(CLIENT_ID, SECRET, o);
    }

    // Waits until the sign-in has opened its `n`-th link and returns it.
    std::string wait_for_link(std::size_t n = 1) {
        std::unique_lock lock(mutex);
        // The predicate checks the count first, so a link opened before the wait began is not
        // missed. `n` counts from 1 over everything in `opened`, so a test that starts a second
        // sign-in clears the list first.
        EXPECT_TRUE(opened_cv.wait_for(lock, 60s, [&] { return opened.size() >= n; }));
        // After a timeout the failure is already recorded and the result is empty; port_of() would
        // then throw on it.
        return opened.size() >= n ? opened[n - 1] : std::string();
    }

    // Finds a parameter by its leading "&", so the first one after "?" is not found. The value
    // comes back as written, without decoding.
    static std::string param(const std::string& url, const std::string& key) {
        auto at = url.find("&" + key + "=");
        if (at == std::string::npos) return {};
        // Steps over "&", the key and "=": for "state" that is 5 + 2 = 7 characters.
        at += key.size() + 2;
        // For the last parameter find() gives npos, and the huge count that results makes substr()
        // run to the end of the link.
        return url.substr(at, url.find('&', at) - at);
    }
    static int port_of(const std::string& redirect_uri) {
        return std::stoi(redirect_uri.substr(std::string("http://localhost:").size()));
    }

    // The browser: a request to the redirect server, on 127.0.0.1 (the listener's
    // only address).
    static httplib::Result browse(int port, const std::string& target, bool post = false) {
        // The client does not follow redirects by default, so a test sees the 302 itself and its
        // Location.
        httplib::Client client("127.0.0.1", port);
        // The answer to a valid redirect waits for the token exchange, so it can take longer than
        // a plain local request.
        client.set_read_timeout(60, 0);
        client.set_url_encode(false);  // the target goes out as written
        return post ? client.Post(target.c_str(), "", "text/plain") : client.Get(target.c_str());
    }

    // Guards `opened`, which the sign-in's thread fills.
    std::mutex mutex;
    std::condition_variable opened_cv;
    std::vector<std::string> opened;
    auth_test::Logs logs;
    std::shared_ptr<AuthMessageProvider> messages = AuthMessageProvider::create({});
};

// The whole sign-in of a new account under the state machine, with the browser
// played against the real redirect server: stray connections and requests are
// answered and ignored, a refused code keeps the sign-in waiting on the same port,
// and the next attempt signs in.
TEST_F(ElyByAuthTest, BrowserRedirectSignsInPastStrayRequestsAndARefusedCode) {
    ElyByService service;
    {
        // The service has been running since its constructor, so even this first change needs the
        // lock.
        std::lock_guard lock(service.mutex);
        // Keyed by the encoded form, because the handler looks up the code as it stands in the
        // form body.
        service.by_code[shared::http::url_encode(GOOD_CODE)] = {200, bearer_reply(ACCESS)};
    }
    auto p = provider(service.server.url());
    // run_auth blocks until a redirect arrives, so it needs its own thread. `run` is declared
    // after the service and the provider and so is destroyed first; its destructor waits for the
    // thread, which uses both.
    auto run = std::async(std::launch::async, [&] {
        return launcher::auth::auth_flow::run_auth(std::nullopt, p, *messages);
    });

    const std::string link = wait_for_link();
    const std::string redirect = param(link, "redirect_uri");
    const std::string state = param(link, "state");
    const int port = port_of(redirect);
    EXPECT_EQ(redirect, "http://localhost:" + std::to_string(port) + "/");
    // 64 lower-case hex digits stand for 32 bytes.
    EXPECT_EQ(state.size(), 64u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The redirect URI stands unencoded in the link, which lets param() return it ready for
    // port_of(). In the form sent to the token endpoint it is encoded.
    EXPECT_EQ(link, service.server.url() + "/oauth2/v1?client_id=" + CLIENT_ID +
                        "&redirect_uri=" + redirect +
                        "&response_type=code&scope=account_info%20minecraft_server_session"
                        "&prompt=select_account&state=" +
                        state);
    // The link is opened just before it is posted: wait for the message as well.
    std::optional<launcher::lang::LangMessage> shown;
    // Asks every 5 ms for up to 60 s; the condition also stores the message, so `shown` keeps the
    // one that ended the loop.
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !(shown = messages->get_message()) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->url(), link);

    // Spare connections: one closes at once, one stays open and sends nothing.
    RawConnection closed(port);
    EXPECT_TRUE(closed.connected());
    closed.close();
    // Stays open through the requests below, which must be answered in spite of it, and is looked
    // at again once the sign-in has ended.
    RawConnection idle(port);
    EXPECT_TRUE(idle.connected());

    struct Stray {
        std::string target;
        std::string body;
    };
    // The first two carry a code the service would accept, and a wrong or absent state must stop
    // them before the exchange. The others fail while the query is read: none at all, no code, or
    // two codes.
    const Stray strays[] = {
        {"/?code=" + GOOD_CODE_SENT + "&state=0123", "Invalid state"},
        {"/?code=" + GOOD_CODE_SENT, "Invalid state"},
        {"/favicon.ico", "Missing query string"},
        {"/?state=" + state, "missing field `code`"},
        {"/?code=a&code=b&state=" + state, "duplicate field `code`"},
    };
    for (const Stray& s : strays) {
        SCOPED_TRACE(s.target);
        auto r = browse(port, s.target);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, s.body);
        EXPECT_FALSE(r->has_header("Content-Type"));
    }
    // None of them reached the token endpoint.
    EXPECT_TRUE(service.token_bodies().empty());

    // The state matches, so this code does reach the token endpoint, which refuses it with its
    // default 400. The path and the order of the keys play no part.
    auto refused = browse(port, "/back?state=" + state + "&code=" + BAD_CODE);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "Invalid code");
    // Plain text with no content type; only the server's own headers besides.
    EXPECT_FALSE(refused->has_header("Content-Type"));
    // "Invalid code" is 12 characters long.
    EXPECT_EQ(refused->get_header_value("Content-Length"), "12");

    // Any path and method; extra keys are ignored, the code is decoded.
    auto ok = browse(port, "/some/path?extra=1&code=" + GOOD_CODE_SENT + "&state=" + state, true);
    ASSERT_TRUE(ok) << httplib::to_string(ok.error());
    EXPECT_EQ(ok->status, 302) << ok->body;
    EXPECT_EQ(ok->get_header_value("Location"),
              service.server.url() + "/oauth2/code/success?appName=" +
                  std::string(shared::build_constants::PRODUCT_NAME));
    EXPECT_TRUE(ok->body.empty());

    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    auto result = run.get();
    ASSERT_TRUE(result.result) << result.result.error().chain();
    // The name and id come from the account endpoint, which answers to ACCESS alone, so this also
    // shows that the new token was used. The refresh token in the reply is dropped.
    EXPECT_EQ(*result.result,
              (AuthData{ACCESS, std::nullopt,
                        UserInfo{"ffc8fdc9-5824-509e-8a57-c99b940fb996", "ErickSkrauch"}}));
    EXPECT_EQ(result.passes, 3u);

    // The form fields in order, with the same redirect URI as the link.
    const std::string form_redirect = shared::http::url_encode(redirect);
    // Exactly two exchanges, the refused code and then the good one; a stray request that got
    // through would add a third.
    EXPECT_EQ(service.token_bodies(),
              (std::vector<std::string>{
                  "client_id=" + CLIENT_ID + "&client_secret=" + SECRET + "&redirect_uri=" +
                      form_redirect + "&grant_type=authorization_code&code=" + BAD_CODE,
                  "client_id=" + CLIENT_ID + "&client_secret=" + SECRET +
                      "&redirect_uri=" + form_redirect +
                      "&grant_type=authorization_code&code=" + shared::http::url_encode(GOOD_CODE),
              }));

    // The sign-in closed its idle connection and its listener.
    EXPECT_TRUE(idle.closed_by_server());
    // A refused connection shows that nothing listens on the port any more.
    EXPECT_FALSE(RawConnection(port).connected());

    // The account store takes the result.
    launcher::config::Config config = launcher::config::Config::defaults();
    // Keeps whatever the account store writes inside the test's temporary home.
    config.data_dir = (home() / "data").string();
    auto store = std::make_shared<test_support::MemoryCredentialStore>();
    auto storage = launcher::auth::AuthStorage::load(config, store);
    ASSERT_TRUE(storage);
    const evm::AuthBackend backend{evm::ElyByAuthBackend{CLIENT_ID, SECRET}};
    storage->insert(config, backend, *result.result);
    // A second load from the same configuration and credential store, so the account has to come
    // from what insert() saved and not from the first object.
    auto again = launcher::auth::AuthStorage::load(config, store);
    ASSERT_TRUE(again);
    auto got = again->get_by_id(backend.get_id(), "ErickSkrauch");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, *result.result);

    logs.expect_absent({ACCESS, SECRET, BAD_CODE, GOOD_CODE, GOOD_CODE_SENT, state});
}

// A stored account whose token was revoked: the profile is refused, there is no
// refresh token, so the sign-in goes back to the browser.
TEST_F(ElyByAuthTest, RevokedStoredTokenLeadsBackToTheBrowser) {
    ElyByService service;
    // The redirect below carries an arbitrary code, so the reply must not depend on it.
    service.answer_every_code(Reply{200, bearer_reply(ACCESS)});
    auto p = provider(service.server.url());

    auto revoked = p.get_user_info("revoked-token", {});
    ASSERT_FALSE(revoked);
    const auto* status = shared::http::as_http_error(revoked.error());
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->status, 401);
    // Having nothing to refresh is a successful result that asks for a new sign-in, not an error.
    EXPECT_EQ(*p.refresh("anything", {}), AuthStep::needs_authentication());
    EXPECT_EQ(p.get_auth_url(), "https://ely.test/");
    EXPECT_EQ(p.get_name(), "Ely.by");

    // Starts from a stored account with an outdated name; the name expected at the end is the
    // service's, so the stored profile must have been replaced.
    auto run = std::async(std::launch::async, [&] {
        return launcher::auth::auth_flow::run_auth(
            AuthData{"revoked-token", std::nullopt, UserInfo{"u", "OldName"}}, p, *messages);
    });
    const std::string link = wait_for_link();
    auto ok =
        browse(port_of(param(link, "redirect_uri")), "/?code=c&state=" + param(link, "state"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 302);
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    auto result = run.get();
    ASSERT_TRUE(result.result) << result.result.error().chain();
    EXPECT_EQ(result.result->user_info.username, "ErickSkrauch");
    // Two more than the three passes of a sign-in that starts without a stored account.
    EXPECT_EQ(result.passes, 5u);
    logs.expect_absent({ACCESS, SECRET});
}

// What the token endpoint answers, and what the exchange makes of it.
TEST_F(ElyByAuthTest, TokenRepliesDecideTheExchange) {
    struct Case {
        const char* name;
        Reply reply;
        std::optional<elyby::AuthError> error;  // none: a token or an HTTP error
        bool decode_error = false;
    };
    // A refusal takes both status 400 and "invalid_request": the same error with 200 and a token
    // still yields the token, and another error with 401 falls through to the token type check.
    // The type is compared with its case, so "bearer" fails, and a missing type or a body that is
    // no object counts as a wrong type. The token itself must be a string. A body that is not JSON
    // is a decode error; it holds ACCESS to show that the error's text does not repeat it.
    const Case cases[] = {
        {"token", {200, bearer_reply(ACCESS)}, std::nullopt},
        {"refused code",
         {400, R"({"error":"invalid_request","error_description":"x"})"},
         elyby::AuthError::InvalidCode},
        {"invalid_request with 200 is no refusal",
         {200,
          R"({"error":"invalid_request","token_type":"Bearer","access_token":")" + ACCESS + "\"}"},
         std::nullopt},
        {"other error", {401, R"({"error":"invalid_client"})"}, elyby::AuthError::InvalidTokenType},
        {"lower-case bearer",
         {200, R"({"token_type":"bearer","access_token":"t"})"},
         elyby::AuthError::InvalidTokenType},
        {"no token type", {200, R"({"access_token":"t"})"}, elyby::AuthError::InvalidTokenType},
        {"not an object", {200, R"(["Bearer"])"}, elyby::AuthError::InvalidTokenType},
        {"token not a string",
         {200, R"({"token_type":"Bearer","access_token":5})"},
         elyby::AuthError::MissingAccessToken},
        {"no token", {200, R"({"token_type":"Bearer"})"}, elyby::AuthError::MissingAccessToken},
        {"not json", {502, "<html>" + ACCESS}, std::nullopt, true},
    };
    ElyByService service;
    // exchange_code is called directly, so nothing has to listen at the redirect URI; it is just a
    // field of the form.
    elyby::RedirectContext ctx{CLIENT_ID, SECRET, "http://localhost:1/", "s", service.server.url()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.answer_every_code(c.reply);
        auto r = elyby::exchange_code(ctx, "the-code", {});
        if (!c.error && !c.decode_error) {
            ASSERT_TRUE(r) << r.error().chain();
            EXPECT_EQ(*r, ACCESS);
            continue;
        }
        ASSERT_FALSE(r);
        if (c.error) {
            ASSERT_NE(r.error().get_if<elyby::AuthError>(), nullptr) << r.error().chain();
            EXPECT_EQ(*r.error().get_if<elyby::AuthError>(), *c.error);
        } else {
            const auto* h = shared::http::as_http_error(r.error());
            ASSERT_NE(h, nullptr) << r.error().chain();
            EXPECT_TRUE(h->is_decode());
        }
        // Checks the error's debug text as well as the logs, as an error may be printed later.
        logs.expect_absent({ACCESS, SECRET}, r.error().debug());
    }
}

// A failed exchange is answered with 500 and ends the sign-in with its error.
TEST_F(ElyByAuthTest, FailedExchangeEndsTheSignIn) {
    ElyByService service;
    service.answer_every_code(Reply{200, R"({"token_type":"bearer","access_token":"t"})"});
    // A port with no listener, so the token request fails to connect while the redirect itself
    // still arrives.
    const std::string gone = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    struct Case {
        const char* name;
        std::string token_host;
        bool connect_error;
    };
    const Case cases[] = {{"wrong token type", service.server.url(), false},
                          {"service unreachable", gone, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // wait_for_link() returns the first link in the list; one left from the previous case
        // would lead to a port that is already closed.
        opened.clear();
        auto p = provider(c.token_host);
        // Calls the provider without the state machine, so the error seen here is the one
        // authenticate() returns.
        auto signin = std::async(std::launch::async, [&] { return p.authenticate(*messages, {}); });
        const std::string link = wait_for_link();
        auto r = browse(port_of(param(link, "redirect_uri")),
                        "/?code=" + GOOD_CODE_SENT + "&state=" + param(link, "state"));
        ASSERT_TRUE(r);
        // Unlike a refused code, which gets a 400 and leaves the sign-in waiting, these failures
        // end it.
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "Internal server error");
        EXPECT_FALSE(r->has_header("Content-Type"));
        ASSERT_EQ(signin.wait_for(60s), std::future_status::ready);
        auto got = signin.get();
        ASSERT_FALSE(got);
        if (c.connect_error) {
            const auto* h = shared::http::as_http_error(got.error());
            ASSERT_NE(h, nullptr) << got.error().chain();
            EXPECT_TRUE(h->is_connect());
        } else {
            EXPECT_EQ(got.error().display(), "Invalid token type");
        }
        logs.expect_absent({SECRET, GOOD_CODE, GOOD_CODE_SENT, param(link, "state")},
                           got.error().debug());
    }
}

// No connection within the wait limit ends the sign-in; a connection that sends
// nothing is closed after its own limit; a stop ends the wait at once and releases
// the port.
TEST_F(ElyByAuthTest, WaitLimitsAndCancellation) {
    ElyByService service;
    elyby::ElyByOptions quick;
    // No one answers the link, so the sign-in has to end by itself, and it can run on the test's
    // own thread.
    quick.wait_timeout = 200ms;
    auto timed = provider(service.server.url(), quick);
    auto r = timed.authenticate(*messages, {});
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().get_if<elyby::AuthError>(), nullptr) << r.error().chain();
    EXPECT_EQ(r.error().display(), "Timeout during authentication");

    elyby::ElyByOptions patient;
    // Far longer than any wait in this test, so the sign-in's end below can come from the stop
    // alone.
    patient.wait_timeout = 600s;
    patient.limits.connection_timeout = 300ms;
    auto p = provider(service.server.url(), patient);
    // The timed-out sign-in left its link here, and its port is not the one wanted next.
    opened.clear();
    std::stop_source stop;
    auto signin =
        std::async(std::launch::async, [&] { return p.authenticate(*messages, stop.get_token()); });
    const int port = port_of(param(wait_for_link(), "redirect_uri"));
    RawConnection idle(port);
    ASSERT_TRUE(idle.connected());
    EXPECT_TRUE(idle.closed_by_server());
    // A zero wait merely asks for the state: the idle connection was closed after its 300 ms, but
    // the sign-in has not finished with it.
    EXPECT_EQ(signin.wait_for(0s), std::future_status::timeout);  // still waiting

    stop.request_stop();
    ASSERT_EQ(signin.wait_for(60s), std::future_status::ready);
    auto cancelled = signin.get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(shared::is_cancelled(cancelled.error())) << cancelled.error().chain();
    EXPECT_FALSE(RawConnection(port).connected());
    EXPECT_TRUE(service.token_bodies().empty());
}

// A request that never ends is cut off at the byte limit, long before the
// connection's time limit, and the server goes on serving.
TEST(RedirectServerTest, OversizedRequestIsCutOff) {
    namespace rs = launcher::auth::redirect_server;
    rs::Limits limits;
    // The client gives up after 30 s without data, so a close seen by then cannot come from this
    // limit.
    limits.connection_timeout = 600s;
    auto server = rs::RedirectServer::open(limits);
    ASSERT_TRUE(server) << server.error().chain();
    std::vector<std::string> targets;
    auto serving = std::async(std::launch::async, [&] {
        return server->serve(
            [&](const rs::IncomingRequest& in, bool& done) {
                targets.push_back(in.method + " " + in.target);
                // Ends serve() once this request has been answered.
                done = true;
                return rs::Reply{204, {}, ""};
            },
            600s, {});
    });
    RawConnection flood(server->port());
    ASSERT_TRUE(flood.connected());
    // 200 KiB with no line end, so the request line is never complete. The result is ignored,
    // because the server may close while bytes are still being sent.
    flood.send_all("GET /?code=" + std::string(200 * 1024, 'x'));
    EXPECT_TRUE(flood.closed_by_server());

    RawConnection plain(server->port());
    ASSERT_TRUE(plain.send_all("DELETE /a?b HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(plain.closed_by_server());
    ASSERT_EQ(serving.wait_for(60s), std::future_status::ready);
    auto r = serving.get();
    ASSERT_TRUE(r) << r.error().chain();
    // True means that the handler finished the wait; running out of time gives false. Reading
    // `targets` needs no lock, since get() has already waited for the serving thread.
    EXPECT_TRUE(*r);
    EXPECT_EQ(targets, std::vector<std::string>{"DELETE /a?b"});
}

namespace {

namespace rs = launcher::auth::redirect_server;

// Serves until the first request, recording its target.
std::future<shared::Result<bool>> serve_one(rs::RedirectServer& server,
                                            std::chrono::milliseconds wait,
                                            std::vector<std::string>& targets) {
    // The server and the list are held by reference, so callers declare both before the future,
    // whose destructor waits for the thread.
    return std::async(std::launch::async, [&server, wait, &targets] {
        return server.serve(
            [&targets](const rs::IncomingRequest& in, bool& done) {
                targets.push_back(in.target);
                done = true;
                return rs::Reply{204, {}, ""};
            },
            wait, {});
    });
}

bool has_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // The port is 0, so the system picks a free one and a port already in use cannot be mistaken
    // for a missing ::1.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Idle connections past the limit push out the oldest idle one, so the browser's
// redirect still gets in.
TEST(RedirectServerTest, IdleConnectionsCannotLockOutTheRedirect) {
    rs::Limits limits;
    // Long enough that no idle connection expires during the test; room for the browser has to
    // come from pushing one out.
    limits.connection_timeout = 600s;
    auto server = rs::RedirectServer::open(limits);
    ASSERT_TRUE(server) << server.error().chain();
    std::vector<std::string> targets;
    auto serving = serve_one(*server, 120s, targets);
    // Held by pointer, because a growing vector would copy the connections, and destroying the old
    // ones would close the descriptors that the copies share.
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Four more than the limit: with a limit of 8, for example, 12 idle connections would be
    // opened and the browser's would be the thirteenth.
    for (std::size_t i = 0; i < limits.max_connections + 4; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server->port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    RawConnection browser(server->port());
    ASSERT_TRUE(browser.send_all("GET /?code=c HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(browser.closed_by_server());
    ASSERT_EQ(serving.wait_for(60s), std::future_status::ready);
    auto r = serving.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(*r);
    EXPECT_EQ(targets, std::vector<std::string>{"/?code=c"});
    EXPECT_TRUE(idle.front()->closed_by_server());
}

// The wait limit ends the wait although a connection is still open and within its
// own limit.
TEST(RedirectServerTest, WaitEndsOnTimeWhileConnectionsStayOpen) {
    rs::Limits limits;
    // Longer than the 60 s allowed below, so the wait cannot have ended because this connection
    // expired.
    limits.connection_timeout = 90s;
    auto server = rs::RedirectServer::open(limits);
    ASSERT_TRUE(server) << server.error().chain();
    // Connects before serve() runs: the listener exists once open() returns, and the system
    // completes the connection.
    RawConnection idle(server->port());
    ASSERT_TRUE(idle.connected());
    std::vector<std::string> targets;
    auto serving = serve_one(*server, 300ms, targets);
    ASSERT_EQ(serving.wait_for(60s), std::future_status::ready);
    auto r = serving.get();
    ASSERT_TRUE(r) << r.error().chain();
    // Running out of time is a plain false here, not an error; authenticate() reports the same
    // event as its timeout error.
    EXPECT_FALSE(*r);
    EXPECT_TRUE(targets.empty());
}

// "localhost" may resolve to ::1: the server listens there too, on the same port.
TEST(RedirectServerTest, RedirectToTheIpv6LoopbackArrives) {
    // Without ::1 the connection below could not be made, whatever the server does.
    if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    auto server = rs::RedirectServer::open();
    ASSERT_TRUE(server) << server.error().chain();
    std::vector<std::string> targets;
    auto serving = serve_one(*server, 120s, targets);
    RawConnection browser(server->port(), /*v6=*/true);
    ASSERT_TRUE(browser.connected());
    ASSERT_TRUE(browser.send_all("GET /?code=six HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(browser.closed_by_server());
    ASSERT_EQ(serving.wait_for(60s), std::future_status::ready);
    auto r = serving.get();
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(*r);
    EXPECT_EQ(targets, std::vector<std::string>{"/?code=six"});
}

// Checks the parser by itself. An absent state is no error at this level; the sign-in turns it
// down afterwards as an invalid state.
TEST(ElyByQueryTest, ReadsTheQueryAsAForm) {
    struct Case {
        const char* query;
        std::optional<std::string> code;  // none: an error
        std::optional<std::string> state;
        const char* error = "";
    };
    // In the first query %2B becomes "+", "+" becomes a space, and the broken escapes %zz and %4
    // stay as they are. The second skips empty pieces and an unknown key and accepts an empty
    // code. In the third %64 is "d", so the key reads "code", and a bare "state" gives an empty
    // value, which differs from none. A repeated key is an error even when the code is present.
    const Case cases[] = {
        {"code=a%2Bb+c%zz%4", "a+b c%zz%4", std::nullopt},
        {"&&state=s&x=1&code=", "", "s"},
        {"co%64e=x&state", "x", ""},
        {"", std::nullopt, std::nullopt, "missing field `code`"},
        {"state=1&state=2&code=x", std::nullopt, std::nullopt, "duplicate field `state`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto q = elyby::read_auth_query(c.query);
        if (!c.code) {
            ASSERT_FALSE(q);
            EXPECT_EQ(q.error().display(), c.error);
            continue;
        }
        ASSERT_TRUE(q) << q.error().chain();
        EXPECT_EQ(q->code, *c.code);
        EXPECT_EQ(q->state, c.state);
    }
}

}  // namespace
