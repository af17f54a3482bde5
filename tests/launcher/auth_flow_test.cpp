/*
 * Drives the sign-in loop and the sign-in task with scripted provider answers, and checks the
 * calls made, the passes used, the account or error returned, the final status and what is logged.
 * A scripted test queues results in FakeProvider, points it at a local call list, then hands it to
 * run_auth, perform_auth or run_auth_task_with. A run with a stored account begins at
 * get_user_info, one without begins at authenticate, and a refused token sends it on to refresh or
 * authenticate until a player is found, an error ends it or ten passes are used. The last test
 * runs the offline sign-in on a second thread and stops it while it waits for a nickname.
 */
#include "launcher/auth/auth_flow.hpp"

#include <deque>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/app/auth_state.hpp"
#include "shared/base/text.hpp"
#include "shared/http/http.hpp"
#include "support/net_test_support.hpp"

namespace {

namespace evm = shared::version::extra_version_metadata;
using launcher::app::auth_state::AuthResult;
using launcher::app::auth_state::AuthStatus;
using launcher::auth::AuthData;
using launcher::auth::AuthMessageProvider;
using launcher::auth::AuthProvider;
using launcher::auth::AuthResultData;
using launcher::auth::AuthStep;
using launcher::auth::UserInfo;
using launcher::auth::auth_flow::AuthError;
using shared::Result;

// Answers each operation from its own script, and records every call.
class FakeProvider final : public AuthProvider {
  public:
    // One queue per operation, so a script fixes the order of answers within an operation, while
    // the order between operations shows only in the call list.
    std::deque<Result<AuthStep>> on_authenticate, on_refresh, on_user_info;
    // Points to a list owned by the test, because perform_auth and run_auth_task_with take the
    // provider over and the calls must still be readable afterwards. It has to be set before the
    // first operation runs, since next() writes through it without a check.
    std::vector<std::string>* calls = nullptr;

    Result<AuthStep> authenticate(AuthMessageProvider&, std::stop_token) override {
        return next("authenticate", on_authenticate);
    }
    Result<AuthStep> refresh(std::string token, std::stop_token) override {
        return next("refresh(" + token + ")", on_refresh);
    }
    Result<AuthStep> get_user_info(std::string_view token, std::stop_token) override {
        return next("get_user_info(" + std::string(token) + ")", on_user_info);
    }
    std::optional<std::string> get_auth_url() const override { return std::nullopt; }
    std::string get_name() const override { return "Fake"; }

  private:
    Result<AuthStep> next(std::string call, std::deque<Result<AuthStep>>& script) {
        // Recorded before the script is looked at, so a call that nobody scripted still appears in
        // the list.
        calls->push_back(call);
        // An exhausted script gives a plain message error with no HTTP status, which the loop does
        // not take for a refused token. The run therefore ends there instead of going on to
        // refresh.
        if (script.empty()) return shared::fail("unscripted call {}", call);
        Result<AuthStep> r = std::move(script.front());
        script.pop_front();
        return r;
    }
};

// Leaving out the second argument gives tokens without a refresh token, the case in which a later
// refusal has to lead to authenticate.
Result<AuthStep> tokens(std::string access, std::optional<std::string> refresh = {}) {
    return AuthStep::tokens(AuthResultData{std::move(access), std::move(refresh)});
}
Result<AuthStep> user(std::string name) {
    // Braced initialisers are evaluated from left to right, so the uuid is built from the name
    // before the name is moved away. "Steve" gives "uuid-Steve" and "Steve".
    return AuthStep::user_info(UserInfo{"uuid-" + name, std::move(name)});
}
Result<AuthStep> status(int code) {
    return shared::fail(shared::http::status_error(code, "https://auth.example/profile"));
}

const UserInfo STEVE{"uuid-Steve", "Steve"};
// The player here differs from STEVE, so a result holding STEVE proves that the profile was
// fetched again and not copied from the stored account.
const AuthData STORED{"a0", "r0", {"uuid-Old", "Old"}};
const AuthData STORED_NO_REFRESH{"a0", std::nullopt, {"uuid-Old", "Old"}};

// The three vectors are the scripts for the three operations, calls is the exact expected
// sequence, and passes counts turns of the loop. That count can exceed the number of calls,
// because some turns call no provider operation.
struct FlowCase {
    const char* name;
    std::optional<AuthData> stored;
    std::vector<Result<AuthStep>> authenticate, refresh, user_info;
    std::vector<std::string> calls;
    unsigned passes;
    std::optional<AuthData> result;  // none: the run fails
};

std::vector<FlowCase> flow_cases() {
    std::vector<FlowCase> cases;
    // Pass 1 authenticates, pass 2 fetches the player and pass 3 returns the account, so two calls
    // make three passes.
    cases.push_back({"new sign-in",
                     std::nullopt,
                     {tokens("a1")},
                     {},
                     {user("Steve")},
                     {"authenticate", "get_user_info(a1)"},
                     3,
                     AuthData{"a1", std::nullopt, STEVE}});
    // Both stored tokens come back untouched, and neither refresh nor authenticate is called.
    cases.push_back({"stored token still valid; the player's new name is taken",
                     STORED,
                     {},
                     {},
                     {user("Steve")},
                     {"get_user_info(a0)"},
                     2,
                     AuthData{"a0", "r0", STEVE}});
    // The refusal in pass 1 leads to refresh in pass 2, and a1 and r1 replace the stored pair as a
    // whole. The player comes in pass 3 and the account in pass 4.
    cases.push_back({"401 with a refresh token",
                     STORED,
                     {},
                     {tokens("a1", "r1")},
                     {status(401), user("Steve")},
                     {"get_user_info(a0)", "refresh(r0)", "get_user_info(a1)"},
                     4,
                     AuthData{"a1", "r1", STEVE}});
    // With no refresh token the refusal costs an extra pass: get_user_info is pass 1, pass 2 makes
    // no call and turns to authenticate, which runs in pass 3. The player follows in pass 4 and
    // the account in pass 5.
    cases.push_back({"403 without a refresh token",
                     STORED_NO_REFRESH,
                     {tokens("a1")},
                     {},
                     {status(403), user("Steve")},
                     {"get_user_info(a0)", "authenticate", "get_user_info(a1)"},
                     5,
                     AuthData{"a1", std::nullopt, STEVE}});
    // These codes sit at the two ends of the 4xx range. The 400 in pass 3 leads to refresh(r1),
    // for which nothing is scripted, so that call's error ends the run in pass 4. The call
    // appearing in the list is the proof that 400 counted as a refusal.
    cases.push_back({"400 and 499 are refusals too",
                     STORED,
                     {},
                     {tokens("a1", "r1")},
                     {status(499), status(400)},
                     {"get_user_info(a0)", "refresh(r0)", "get_user_info(a1)", "refresh(r1)"},
                     4,
                     std::nullopt});
    // A server failure says nothing about the token, so r0 is not spent and the user is not asked
    // to sign in again.
    cases.push_back({"500 ends at once",
                     STORED,
                     {},
                     {},
                     {status(500)},
                     {"get_user_info(a0)"},
                     1,
                     std::nullopt});
    // A 401 means a refused token only when it comes from get_user_info. From authenticate it is a
    // final error, and the sign-in is not repeated.
    cases.push_back({"authenticate refused with 401 ends",
                     std::nullopt,
                     {status(401)},
                     {},
                     {},
                     {"authenticate"},
                     1,
                     std::nullopt});
    // A refresh that fails with an error does not fall back to authenticate, even for a 401. Only
    // the needs_authentication answer in the next case does that.
    cases.push_back({"refresh refused with 401 ends",
                     STORED,
                     {},
                     {status(401)},
                     {status(401)},
                     {"get_user_info(a0)", "refresh(r0)"},
                     2,
                     std::nullopt});
    // The answer in pass 2 leads straight to authenticate in pass 3, without the pass that makes
    // no call, so the account arrives in pass 5.
    cases.push_back({"refresh asks for a new sign-in",
                     STORED,
                     {tokens("a1")},
                     {AuthStep::needs_authentication()},
                     {status(401), user("Steve")},
                     {"get_user_info(a0)", "refresh(r0)", "authenticate", "get_user_info(a1)"},
                     5,
                     AuthData{"a1", std::nullopt, STEVE}});
    // The old r0 is not kept once refresh has answered without a new refresh token. The refusal of
    // a1 in pass 3 is followed by an empty pass 4, authenticate in pass 5, the player in pass 6
    // and the account in pass 7.
    cases.push_back({"refreshed tokens without a refresh token lead to authenticate",
                     STORED,
                     {tokens("a2")},
                     {tokens("a1")},
                     {status(401), status(401), user("Steve")},
                     {"get_user_info(a0)", "refresh(r0)", "get_user_info(a1)", "authenticate",
                      "get_user_info(a2)"},
                     7,
                     AuthData{"a2", std::nullopt, STEVE}});
    // The bound: a player produced in the ninth pass is an account in the tenth; one
    // produced in the tenth pass is the loop error.
    cases.push_back({"ten passes are allowed",
                     STORED,
                     {tokens("a2"), tokens("a3")},
                     {tokens("a1")},
                     {status(401), status(401), status(401), user("Steve")},
                     {"get_user_info(a0)", "refresh(r0)", "get_user_info(a1)", "authenticate",
                      "get_user_info(a2)", "authenticate", "get_user_info(a3)"},
                     10,
                     AuthData{"a3", std::nullopt, STEVE}});
    // The calls up to get_user_info(a3) take passes 1 to 7, pass 8 makes no call, pass 9
    // authenticates and pass 10 finds Steve. No pass is left to turn him into an account, so the
    // run fails although every scripted answer was a usable one.
    cases.push_back({"a player from the tenth pass is too late",
                     STORED,
                     {tokens("a4")},
                     {tokens("a1", "r1"), tokens("a2", "r2"), tokens("a3")},
                     {status(401), status(401), status(401), status(401), user("Steve")},
                     {"get_user_info(a0)", "refresh(r0)", "get_user_info(a1)", "refresh(r1)",
                      "get_user_info(a2)", "refresh(r2)", "get_user_info(a3)", "authenticate",
                      "get_user_info(a4)"},
                     10,
                     std::nullopt});
    // Ten answers of each kind are more than the five of each that ten passes use. The surplus
    // makes sure the bound ends the run and not an empty script.
    std::vector<Result<AuthStep>> endless_refresh, endless_refusal;
    for (int i = 1; i <= 10; ++i) {
        // Numbered tokens let the call list show that each refresh uses the newest refresh token:
        // r0 yields a1 and r1, then r1 yields a2 and r2.
        endless_refresh.push_back(tokens(fmt::format("a{}", i), fmt::format("r{}", i)));
        endless_refusal.push_back(status(401));
    }
    cases.push_back({"refreshed tokens that are always refused",
                     STORED,
                     {},
                     endless_refresh,
                     endless_refusal,
                     {"get_user_info(a0)", "refresh(r0)", "get_user_info(a1)", "refresh(r1)",
                      "get_user_info(a2)", "refresh(r2)", "get_user_info(a3)", "refresh(r3)",
                      "get_user_info(a4)", "refresh(r4)"},
                     10,
                     std::nullopt});
    return cases;
}

TEST(AuthFlowTest, PassesAndBound) {
    // The reference is not const because the scripts are moved into the provider below. The
    // expected calls, passes and result are left intact for the checks.
    for (FlowCase& c : flow_cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> calls;
        FakeProvider provider;
        provider.calls = &calls;
        for (auto& s : c.authenticate) provider.on_authenticate.push_back(std::move(s));
        for (auto& s : c.refresh) provider.on_refresh.push_back(std::move(s));
        for (auto& s : c.user_info) provider.on_user_info.push_back(std::move(s));
        auto messages = AuthMessageProvider::create({});
        // run_auth borrows the provider and also reports the pass count, which is why the table
        // uses it and not perform_auth.
        auto run = launcher::auth::auth_flow::run_auth(c.stored, provider, *messages);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(run.passes, c.passes);
        if (c.result) {
            ASSERT_TRUE(run.result) << run.result.error().chain();
            EXPECT_EQ(*run.result, *c.result);
        } else {
            EXPECT_FALSE(run.result);
        }
    }
}

TEST(AuthFlowTest, TheLoopErrorAndWhatIsPassedOnUnchanged) {
    std::vector<std::string> calls;
    auto loop = std::make_unique<FakeProvider>();
    loop->calls = &calls;
    // Only five rounds fit into ten passes, so the scripts cannot run dry before the bound is
    // reached.
    for (int i = 0; i < 10; ++i) {
        loop->on_refresh.push_back(tokens("a", "r"));
        loop->on_user_info.push_back(status(401));
    }
    auto r = launcher::auth::auth_flow::perform_auth(STORED, std::move(loop),
                                                     AuthMessageProvider::create({}));
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().get_if<AuthError>(), nullptr);
    EXPECT_EQ(r.error().display(), "Auth loop exceeded max iterations");
    EXPECT_EQ(launcher::auth::auth_flow::error_debug(AuthError::InfiniteAuthLoop),
              "InfiniteAuthLoop");

    // Errors of the provider reach the caller as they were made.
    auto failing = std::make_unique<FakeProvider>();
    failing->calls = &calls;
    failing->on_user_info.push_back(status(500));
    r = launcher::auth::auth_flow::perform_auth(STORED, std::move(failing),
                                                AuthMessageProvider::create({}));
    ASSERT_FALSE(r);
    // The typed error has to survive the trip, since the task reads its status and connect flag to
    // choose between Timeout, Offline and Error.
    const auto* h = shared::http::as_http_error(r.error());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->status, 500);
}

// ---- The task body's classification ---------------------------------------------

shared::Error http_error(shared::http::HttpErrorKind kind, bool connect = false) {
    auto e = shared::http::HttpError::make(kind, "https://auth.example/profile", "fixed detail");
    // Set separately from the kind, so a time-out that happened while connecting can be told from
    // one that came later.
    e.connect = connect;
    return shared::Error(e);
}

TEST(AuthStateTest, FailuresAreClassifiedAndOnlyErrorsLogged) {
    using K = shared::http::HttpErrorKind;
    struct Case {
        const char* name;
        shared::Error error;
        AuthStatus status;
    };
    // Order matters where two rules could apply: a time-out with the connect flag is Offline, not
    // Timeout. A 524 gives Timeout only as the error itself; as the cause beneath another message
    // it gives Error.
    const Case cases[] = {
        {"server error", shared::http::status_error(500, "https://auth.example/p"),
         AuthStatus::Error},
        {"status 524", shared::http::status_error(524, "https://auth.example/p"),
         AuthStatus::Timeout},
        {"status 523", shared::http::status_error(523, "https://auth.example/p"),
         AuthStatus::Offline},
        {"time-out", http_error(K::Timeout), AuthStatus::Timeout},
        {"connect time-out: connection first", http_error(K::Timeout, true), AuthStatus::Offline},
        {"connect failure", http_error(K::Connect), AuthStatus::Offline},
        {"a connection phrase", shared::Error::message("ws: connection reset"),
         AuthStatus::Offline},
        {"a wrapped 524 is no time-out",
         shared::Error::message("profile failed")
             .with_cause(shared::http::status_error(524, "https://auth.example/p")),
         AuthStatus::Error},
        {"the loop", shared::Error(AuthError::InfiniteAuthLoop), AuthStatus::Error},
    };
    const evm::AuthBackend backend{evm::TelegramAuthBackend{"https://tg.example/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps the records of one case from being counted in the
        // next.
        net_test::LogCapture logs("launcher::app::auth_state");
        std::vector<std::string> calls;
        auto provider = std::make_unique<FakeProvider>();
        provider->calls = &calls;
        // STORED makes get_user_info the first call, so this error ends the run in its first pass.
        provider->on_user_info.push_back(shared::fail(c.error));
        // The pointer is converted to the base type by hand because the parameter is a Result
        // around unique_ptr<AuthProvider>, which leaves just the wrapping to be done implicitly.
        AuthResult r = launcher::app::auth_state::run_auth_task_with(
            STORED, backend, std::unique_ptr<AuthProvider>(std::move(provider)),
            AuthMessageProvider::create({}));
        EXPECT_EQ(r.status, c.status);
        EXPECT_FALSE(r.auth_data);
        EXPECT_EQ(r.auth_backend, backend);
        const auto errors = logs.texts(spdlog::level::err);
        if (c.status == AuthStatus::Error) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], "Auth error:\n" + c.error.debug());
        } else {
            // Checks records of every captured level, so a Timeout or Offline result must not
            // leave a warning or an info line either.
            EXPECT_TRUE(logs.records().empty());
        }
    }
}

TEST(AuthStateTest, TheLoopIsLoggedWithItsTextFirst) {
    net_test::LogCapture logs("launcher::app::auth_state");
    std::vector<std::string> calls;
    auto provider = std::make_unique<FakeProvider>();
    provider->calls = &calls;
    for (int i = 0; i < 10; ++i) {
        provider->on_refresh.push_back(tokens("a", "r"));
        provider->on_user_info.push_back(status(401));
    }
    AuthResult r = launcher::app::auth_state::run_auth_task_with(
        STORED, evm::AuthBackend{}, std::unique_ptr<AuthProvider>(std::move(provider)),
        AuthMessageProvider::create({}));
    EXPECT_EQ(r.status, AuthStatus::Error);
    const auto errors = logs.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    // The record's first line after the heading is the error's text alone.
    const auto lines = shared::text::split(errors[0], '\n');
    // Stops the test before lines[1] is read if the record has a single line.
    ASSERT_GE(lines.size(), 2u) << errors[0];
    EXPECT_EQ(lines[0], "Auth error:");
    EXPECT_EQ(lines[1], "Auth loop exceeded max iterations") << errors[0];
}

TEST(AuthStateTest, SuccessCarriesTheAccountAndBackend) {
    std::vector<std::string> calls;
    auto provider = std::make_unique<FakeProvider>();
    provider->calls = &calls;
    provider->on_user_info.push_back(user("Steve"));
    const evm::AuthBackend backend{evm::ElyByAuthBackend{"id", "secret"}};
    AuthResult r = launcher::app::auth_state::run_auth_task_with(
        STORED, backend, std::unique_ptr<AuthProvider>(std::move(provider)),
        AuthMessageProvider::create({}));
    EXPECT_EQ(r.status, AuthStatus::Online);
    ASSERT_TRUE(r.auth_data);
    // The tokens are the stored ones and the player is the fetched one, so the task passes on the
    // loop's result and not the account it was given.
    EXPECT_EQ(*r.auth_data, (AuthData{"a0", "r0", STEVE}));
    EXPECT_EQ(r.auth_backend, backend);
}

// Every backend has a provider now; one that cannot be made (no HTTP client) is
// reported like any other failure.
TEST(AuthStateTest, AProviderThatCannotBeMadeIsAnError) {
    // Here the failure arrives in place of a provider, so the loop has nothing to run and the task
    // must report the error it was handed.
    net_test::LogCapture logs("launcher::app::auth_state");
    const evm::AuthBackend backend{evm::ElyByAuthBackend{"id", "secret"}};
    AuthResult r = launcher::app::auth_state::run_auth_task_with(
        std::nullopt, backend,
        shared::Result<std::unique_ptr<launcher::auth::AuthProvider>>(
            shared::fail("no HTTP client could be made")),
        AuthMessageProvider::create({}));
    EXPECT_EQ(r.status, AuthStatus::Error);
    EXPECT_FALSE(r.auth_data);
    EXPECT_EQ(r.auth_backend, backend);
    const auto errors = logs.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("no HTTP client could be made"), std::string::npos);
}

TEST(AuthStateTest, AStoppedSignInWaitingForTheUserEndsWithoutALogRecord) {
    net_test::LogCapture logs("launcher::app::auth_state");
    auto messages = AuthMessageProvider::create({});
    std::stop_source stop;
    // Written by the task thread and read only after join(), so it needs no lock.
    std::optional<AuthResult> result;
    std::thread task([&] {
        result = launcher::app::auth_state::run_auth_task(
            std::nullopt, evm::AuthBackend{evm::OfflineAuthBackend{}}, messages, stop.get_token());
    });
    while (!messages->need_offline_nickname()) std::this_thread::yield();
    // Requested only once the nickname is being waited for. An earlier stop could end the task
    // before it had reached the wait this test is about.
    stop.request_stop();
    task.join();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->auth_data);
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace
