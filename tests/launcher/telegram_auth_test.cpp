/*
 * Drives the Telegram sign-in end to end against a scripted HTTP service: fetch the bot name,
 * start a login, open a link, poll until a token arrives, then read the profile. TelegramService
 * answers those requests and records the polls, while the fixture builds providers whose link
 * opener and sleeper only record, so no browser opens and pauses cost no time. A test scripts the
 * poll replies first, then runs either the provider alone or the whole state machine, and finally
 * checks the result, the recorded calls and that no secret reached the logs.
 */
#include "launcher/auth/telegram.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "auth_backend_support.hpp"
#include "launcher/auth/auth_flow.hpp"
#include "launcher/auth/auth_storage.hpp"
#include "launcher/auth/base.hpp"
#include "shared/platform/platform.hpp"
#include "support/fake_server.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_home.hpp"

namespace {

namespace evm = shared::version::extra_version_metadata;
using launcher::auth::AuthData;
using launcher::auth::AuthMessageProvider;
using launcher::auth::AuthResultData;
using launcher::auth::AuthStep;
using launcher::auth::UserInfo;
using launcher::auth::telegram::TGAuthProvider;
using launcher::auth::telegram::TGOptions;

// Distinctive values, so that finding one in the captured logs or in an error text can only mean
// that it leaked.
constexpr const char* TG_ACCESS = "tg-access-9f8e7d";
constexpr const char* INTERMEDIATE = "tg-intermediate-1a2b";
constexpr const char* CODE = "tgcode4711";

// The login service: /info, /login/start (answered with 500 but a usable body),
// /login/poll (scripted) and /login/profile (checks the bearer token).
class TelegramService {
  public:
    // Each poll takes the next entry: "hold" keeps the request open until release(),
    // anything else is the status and body to send.
    struct Poll {
        bool hold = false;
        int status = 200;
        std::string body;
    };
    // Fill this before the sign-in starts: the handler reads it on a server thread, while tests
    // assign it without the lock.
    std::vector<Poll> polls;
    // Grows by one per poll and doubles as the script position. An entry is added before any hold,
    // so a poll the client gave up on is counted too.
    std::vector<std::string> poll_bodies;

    // The prefix goes in front of each route: "/" registers "//info", which a request for "/info"
    // does not match.
    explicit TelegramService(std::string prefix = "") {
        auto& h = server.http();
        h.Get(prefix + "/info", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"bot_username":"vorn_login_bot","id":5})", "application/json");
        });
        // Sign-in succeeds only if the provider reads this body despite the 500. Polls are the
        // opposite case: there an error status wins even over a body with a valid token.
        h.Post(prefix + "/login/start", [](const httplib::Request& req, httplib::Response& res) {
            EXPECT_TRUE(req.body.empty());
            res.status = 500;
            res.set_content(std::string(R"({"code":")") + CODE + R"(","intermediate_token":")" +
                                INTERMEDIATE + R"("})",
                            "application/json");
        });
        h.Post(prefix + "/login/poll", [this](const httplib::Request& req, httplib::Response& res) {
            Poll p;
            {
                // Handlers may overlap, since a timed-out poll can still be held when the next one
                // arrives. The lock keeps each recorded body paired with its script entry.
                std::unique_lock lock(mutex);
                poll_bodies.push_back(req.body);
                content_types.push_back(req.get_header_value("Content-Type"));
                std::size_t i = poll_bodies.size() - 1;
                // The body was just pushed, so the first poll has size 1 and takes entry 0. A poll
                // beyond the script gets a 500, which ends the sign-in instead of letting it poll
                // on.
                p = i < polls.size() ? polls[i] : Poll{false, 500, "unscripted"};
                if (p.hold) {
                    // Waiting gives up the mutex, so later polls can enter meanwhile. The 60
                    // seconds only bound a test that never releases; the client limit has to be
                    // shorter for a hold to act as a time-out.
                    released.wait_for(lock, std::chrono::seconds(60), [this] { return release_; });
                    res.status = 200;
                    res.set_content("{}", "application/json");
                    return;
                }
            }
            res.status = p.status;
            res.set_content(p.body, "application/json");
        });
        h.Get(prefix + "/login/profile", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") != std::string("Bearer ") + TG_ACCESS) {
                res.status = 401;
                return;
            }
            // The extra "rank" member has to be ignored; only uuid and username end up in the
            // expected UserInfo.
            res.set_content(R"({"uuid":"0f0e0d0c","username":"Steve","rank":"gold"})",
                            "application/json");
        });
        server.start();
    }
    ~TelegramService() {
        // Wakes held handlers before the server member is destroyed, so that teardown does not
        // have to sit out their 60 seconds.
        release();
        shared::http::close_idle_connections();
    }
    // Stays in force once called: the flag is never reset, so a later hold returns at once with
    // "{}".
    void release() {
        std::lock_guard lock(mutex);
        release_ = true;
        released.notify_all();
    }
    // Returns a copy taken under the lock, because handlers append to the list on server threads.
    std::vector<std::string> types() {
        std::lock_guard lock(mutex);
        return content_types;
    }

    test_support::FakeServer server;
    std::mutex mutex;
    std::condition_variable released;
    bool release_ = false;
    std::vector<std::string> content_types;
};

// The token sits inside "user"; the "id" and "ok" members are extras the provider must tolerate.
std::string token_reply() {
    return std::string(R"({"user":{"access_token":")") + TG_ACCESS + R"(","id":1},"ok":true})";
}

class TelegramAuthTest : public test_support::TempHome {
  protected:
    // The default limit of 30 seconds leaves room for replies sent at once; only the time-out test
    // passes a shorter one.
    TGAuthProvider provider(const std::string& base,
                            std::chrono::milliseconds poll_timeout = std::chrono::seconds(30)) {
        TGOptions o;
        o.link_host = "tg.link.test";
        o.poll_timeout = poll_timeout;
        o.opener = rec.opener();
        o.sleeper = rec.sleeper();
        auto p = TGAuthProvider::create(base, o);
        EXPECT_TRUE(p);
        return std::move(*p);
    }
    // Shared by all providers of one test, so opened links and pauses add up across them.
    auth_test::Recorder rec;
    auth_test::Logs logs;
    std::shared_ptr<AuthMessageProvider> messages = AuthMessageProvider::create({});
};

// The whole sign-in under the state machine: link, a poll that times out and is
// sent again, the token, the profile; then the account store takes the result.
TEST_F(TelegramAuthTest, SignsInThroughTimedOutPollsAndStoresTheAccount) {
    TelegramService service;
    // Polls one and two are held past the client's 300 ms, and the third delivers the token. The
    // status 0 is never sent, as a held poll answers 200 by itself.
    service.polls = {{true, 0, ""}, {true, 0, ""}, {false, 200, token_reply()}};
    // The polls that are held outlive this limit; the margin is on the server side.
    TGAuthProvider p = provider(service.server.url(), std::chrono::milliseconds(300));

    auto run = launcher::auth::auth_flow::run_auth(std::nullopt, p, *messages);
    // The client has long given up on the two held polls, but their handlers still wait on the
    // server.
    service.release();
    ASSERT_TRUE(run.result) << run.result.error().chain();
    EXPECT_EQ(*run.result, (AuthData{TG_ACCESS, std::nullopt, UserInfo{"0f0e0d0c", "Steve"}}));

    const std::string link = std::string("https://tg.link.test/vorn_login_bot?start=") + CODE;
    EXPECT_EQ(rec.opened, std::vector<std::string>{link});
    // The message is still available after the sign-in has finished, and its link equals the one
    // handed to the opener.
    auto shown = messages->get_message();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind(), launcher::lang::LangMessage::Kind::AuthMessage);
    EXPECT_EQ(shown->url(), link);

    // Every poll carries the same single member; each time-out pauses one second.
    ASSERT_EQ(service.poll_bodies.size(), 3u);
    for (const auto& body : service.poll_bodies)
        EXPECT_EQ(body, std::string(R"({"intermediate_token":")") + INTERMEDIATE + R"("})");
    // A prefix match, so a charset parameter after the media type is accepted.
    for (const auto& type : service.types()) EXPECT_EQ(type.rfind("application/json", 0), 0u);
    // Two time-outs give two pauses; the successful third poll adds none. The sleeper records them
    // without waiting.
    EXPECT_EQ(rec.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1),
                                                                  std::chrono::seconds(1)}));

    launcher::config::Config config = launcher::config::Config::defaults();
    config.data_dir = (home() / "data").string();
    auto store = std::make_shared<test_support::MemoryCredentialStore>();
    auto storage = launcher::auth::AuthStorage::load(config, store);
    ASSERT_TRUE(storage);
    const evm::AuthBackend backend{evm::TelegramAuthBackend{service.server.url()}};
    storage->insert(config, backend, *run.result);
    storage->save(config);
    // Loads a second storage from the same data directory and credential store, so the account
    // must come from what was saved and not from the first object's memory.
    auto again = launcher::auth::AuthStorage::load(config, store);
    ASSERT_TRUE(again);
    auto got = again->get_by_id(backend.get_id(), "Steve");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, *run.result);

    logs.expect_absent({TG_ACCESS, INTERMEDIATE, CODE});
}

TEST_F(TelegramAuthTest, PollFailuresEndTheSignInWithAnError) {
    struct Case {
        const char* name;
        TelegramService::Poll reply;
        bool status_error;
    };
    // "refused" pairs a 401 with a valid token to show that the status decides. "user without
    // token" has a number where a string is needed. "broken" stops right after the token, so a
    // parse error quoting its input would expose it.
    const Case cases[] = {
        {"refused", {.status = 401, .body = token_reply()}, true},
        {"server error", {.status = 500, .body = "{}"}, true},
        {"no user", {.status = 200, .body = R"({"ok":true})"}, false},
        {"user without token", {.status = 200, .body = R"({"user":{"access_token":7}})"}, false},
        {"not an object", {.status = 200, .body = R"(["x"])"}, false},
        {"broken",
         {.status = 200, .body = std::string(R"({"user":{"access_token":")") + TG_ACCESS},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TelegramService service;
        service.polls = {c.reply};
        TGAuthProvider p = provider(service.server.url());
        auto r = p.authenticate(*messages, {});
        ASSERT_FALSE(r);
        const auto* http_error = shared::http::as_http_error(r.error());
        // True only for an HTTP error of the status kind. The malformed 200 replies must fail as
        // something else, which a null pointer also satisfies.
        EXPECT_EQ(http_error != nullptr && http_error->is_status(), c.status_error)
            << r.error().chain();
        // Unlike a time-out, these failures are final: one poll, no pause, no second try.
        EXPECT_EQ(service.poll_bodies.size(), 1u);
        EXPECT_TRUE(rec.pauses.empty());
        // The error's own text is searched along with the logs, since callers may print it.
        logs.expect_absent({TG_ACCESS, INTERMEDIATE, CODE}, r.error().debug() + r.error().chain());
    }
}

TEST_F(TelegramAuthTest, BadStartRepliesAndUnreachableServiceFail) {
    test_support::FakeServer bad;
    // The reply is valid JSON but lacks bot_username. Without it no link can be built, so nothing
    // may be opened or shown.
    bad.http().Get("/info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"name":"x"})", "application/json");
    });
    bad.start();
    TGAuthProvider p = provider(bad.url());
    auto r = p.authenticate(*messages, {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain().find("missing field"), std::string::npos) << r.error().chain();
    EXPECT_TRUE(rec.opened.empty());
    EXPECT_FALSE(messages->get_message());

    // Nothing listens on this port, so the failure must be reported as a connection error,
    // distinct from a bad status or body.
    TGAuthProvider gone =
        provider("http://127.0.0.1:" + std::to_string(test_support::closed_port()));
    auto g = gone.authenticate(*messages, {});
    ASSERT_FALSE(g);
    ASSERT_NE(shared::http::as_http_error(g.error()), nullptr);
    EXPECT_TRUE(shared::http::as_http_error(g.error())->is_connect());
}

// No slash is added or removed between the base URL and the paths.
TEST_F(TelegramAuthTest, BaseUrlIsJoinedAsItStands) {
    // The base URL ends in a slash and the paths begin with one, giving "//info". Merging the two
    // slashes would miss every route registered here.
    TelegramService service("/");
    service.polls = {{.status = 200, .body = token_reply()}};
    TGAuthProvider p = provider(service.server.url("/"));
    auto r = p.authenticate(*messages, {});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(service.server.requests("//info"), 1u);
    EXPECT_EQ(service.server.requests("//login/start"), 1u);
    EXPECT_EQ(p.get_auth_url(), service.server.url("/"));
}

TEST_F(TelegramAuthTest, ProfileRejectionIsTheStatusErrorAndRefreshStartsOver) {
    TelegramService service;
    TGAuthProvider p = provider(service.server.url());
    auto rejected = p.get_user_info("stale-token", {});
    ASSERT_FALSE(rejected);
    const auto* e = shared::http::as_http_error(rejected.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, 401);

    auto ok = p.get_user_info(TG_ACCESS, {});
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(*ok, AuthStep::user_info(UserInfo{"0f0e0d0c", "Steve"}));
    // Refresh ignores the token it is given and asks for a new sign-in.
    EXPECT_EQ(*p.refresh("anything", {}), AuthStep::needs_authentication());
    EXPECT_EQ(p.get_name(), "Telegram");

    // A stored account whose token was rejected signs in anew under the state machine.
    service.polls = {{.status = 200, .body = token_reply()}};
    auto run = launcher::auth::auth_flow::run_auth(
        AuthData{"stale-token", std::nullopt, UserInfo{"0f0e0d0c", "Steve"}}, p, *messages);
    ASSERT_TRUE(run.result) << run.result.error().chain();
    EXPECT_EQ(run.result->access_token, TG_ACCESS);
    logs.expect_absent({TG_ACCESS, INTERMEDIATE, CODE, "stale-token"});
}

// Links are only ever handed to the opener as http(s) URLs.
TEST(OpenLinkTest, OnlyWebUrlsReachTheOpener) {
    auth_test::Recorder rec;
    // The scheme is matched without regard to case, and the URL is passed on unchanged.
    for (const char* url : {"https://a.test/x?start=1", "HTTP://a.test/"})
        launcher::auth::web::open_link(rec.opener(), url);
    // Besides other schemes, this covers text that starts like a command-line option, a space
    // inside the URL, a scheme with no host and empty input.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-a https://x.test",
                            "https://a.test/ x", "https://", "ftp://a.test/", ""})
        launcher::auth::web::open_link(rec.opener(), url);
    EXPECT_EQ(rec.opened, (std::vector<std::string>{"https://a.test/x?start=1", "HTTP://a.test/"}));
    // The platform call refuses such a URL by itself too, without relying on open_link to filter
    // it.
    EXPECT_FALSE(shared::platform::open_url("file:///etc/passwd"));
}

}  // namespace
