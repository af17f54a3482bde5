/*
 * Checks the message provider that stands between a sign-in task and the interface, then the
 * offline provider built on it, and last the choice of a provider for each backend. A nickname
 * request blocks its thread until a nickname is set or its stop token fires, so the tests run it
 * through std::async and answer from the test thread. They wait until the request is counted
 * before answering, because a nickname set earlier is dropped. The offline tests then run the same
 * exchange through perform_auth.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/auth/auth_flow.hpp"
#include "launcher/auth/base.hpp"
#include "launcher/auth/offline.hpp"
#include "shared/build_constants.hpp"

namespace {

namespace evm = shared::version::extra_version_metadata;
using launcher::auth::AuthData;
using launcher::auth::AuthMessageProvider;
using launcher::auth::AuthStep;
using launcher::auth::UserInfo;
using launcher::lang::LangMessage;

// Runs a nickname request on a thread of its own, as a sign-in task would.
std::future<shared::Result<std::string>> request(AuthMessageProvider& m,
                                                 std::stop_token stop = {}) {
    // The provider is captured by reference and must outlive the future. A future from std::async
    // waits for its thread when destroyed, so a request has to be answered or stopped before the
    // test ends.
    return std::async(std::launch::async, [&m, stop] { return m.request_offline_nickname(stop); });
}

// Needed before set_offline_nickname or request_stop: without it the answer could come before the
// request, be dropped, and leave the future waiting.
void wait_until_requested(const AuthMessageProvider& m) {
    while (!m.need_offline_nickname()) std::this_thread::yield();
}

TEST(AuthMessagesTest, LinksAreShownReplacedAndCleared) {
    // Atomic because the callback belongs to an object made for use from several threads.
    std::atomic<int> repaints{0};
    auto m = AuthMessageProvider::create([&] { ++repaints; });
    EXPECT_FALSE(m->get_message());
    EXPECT_FALSE(m->need_offline_nickname());

    ASSERT_TRUE(m->set_message(LangMessage::AuthMessage("https://first.example/")));
    // Set without a clear() in between, so the second link replaces the first and is not queued
    // behind it.
    ASSERT_TRUE(m->set_message(LangMessage::DeviceAuthMessage("https://second.example/", "AB-12")));
    auto shown = m->get_message();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind(), LangMessage::Kind::DeviceAuthMessage);
    EXPECT_EQ(shown->url(), "https://second.example/");
    EXPECT_EQ(shown->code(), "AB-12");
    // One repaint for each accepted message; creating the provider and reading from it add none.
    EXPECT_EQ(repaints, 2);

    m->clear();
    EXPECT_FALSE(m->get_message());
    EXPECT_EQ(repaints, 3);

    // Only the two link messages may be shown; anything else changes nothing.
    ASSERT_TRUE(m->set_message(LangMessage::AuthMessage("https://kept.example/")));
    // Authorizing is a valid message but not a link, so it is refused, the link set before it
    // stays and the repaint count remains at 4.
    auto refused = m->set_message(LangMessage(LangMessage::Kind::Authorizing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Expected AuthMessage, got " + LangMessage(LangMessage::Kind::Authorizing).debug());
    EXPECT_EQ(m->get_message()->url(), "https://kept.example/");
    EXPECT_EQ(repaints, 4);
}

TEST(AuthMessagesTest, NicknamesAnswerRequestsOneForOne) {
    auto m = AuthMessageProvider::create({});
    // Without a waiting request a nickname is dropped, never kept for a later one.
    m->set_offline_nickname("Stale");
    EXPECT_FALSE(m->need_offline_nickname());

    ASSERT_TRUE(m->set_message(LangMessage::AuthMessage("https://x.example/")));
    auto first = request(*m);
    wait_until_requested(*m);
    m->clear();  // the message goes, the request stays
    EXPECT_FALSE(m->get_message());
    EXPECT_TRUE(m->need_offline_nickname());
    m->set_offline_nickname("Steve");
    // get() returns only when the request has ended, so the count checked next already reflects
    // the answer.
    EXPECT_EQ(first.get().value(), "Steve");
    EXPECT_FALSE(m->need_offline_nickname());

    auto second = request(*m);
    wait_until_requested(*m);
    // The wait has to time out: had "Stale" or "Steve" been kept, the second request would have
    // returned at once.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    m->set_offline_nickname("Alex");
    EXPECT_EQ(second.get().value(), "Alex");
}

TEST(AuthMessagesTest, AStoppedRequestStaysCounted) {
    auto m = AuthMessageProvider::create({});
    std::stop_source stop;
    auto waiting = request(*m, stop.get_token());
    wait_until_requested(*m);
    stop.request_stop();
    // A stop ends the wait with an error and not with an empty nickname.
    EXPECT_FALSE(waiting.get());
    // The count drops when a nickname is given, not when a request is stopped, so true here does
    // not prove that a thread is still waiting.
    EXPECT_TRUE(m->need_offline_nickname());
}

// ---- Offline sign-in -------------------------------------------------------------

TEST(OfflineAuthTest, UuidIsTheNameBasedUuidOfTheNicknameBytes) {
    // Reference values: Python's uuid.uuid3(uuid.NAMESPACE_DNS, name).
    const std::pair<const char*, const char*> cases[] = {
        {"Steve", "e9df5bd1-28bb-31c6-8eb0-4ad41f47d874"},
        {"steve", "d275c2cc-2c32-3fa9-a58d-008536ffbd25"},
        {"Notch", "ec153d28-bf79-3358-a77e-c7c4de2934cd"},
        {"a", "4c104dd0-4821-30d5-9ce3-0e7a1f8b7c0d"},
        {"", "c87ee674-4ddc-3efe-a74e-dfe25da5d7b3"},
        {"with space", "04a88c11-85d2-32cd-864d-e33959ce9ff6"},
        {"Игрок_1", "8bdeb7df-f505-3452-b6da-5d71ecb844f6"},
        {"日本語", "f9e3b804-0a0d-3dd0-a874-0baf0cb21aab"},
    };
    launcher::auth::offline::OfflineAuthProvider p;
    for (const auto& [name, uuid] : cases) {
        SCOPED_TRACE(name);
        // "Steve" and "steve" give different values, so the case of the name is not folded, and an
        // empty or non-ASCII name is accepted as it is.
        EXPECT_EQ(launcher::auth::offline::offline_uuid(name), uuid);
        // The offline provider takes the token itself as the nickname, so any token yields a
        // player and nothing is looked up.
        EXPECT_EQ(p.get_user_info(name, {}).value(), AuthStep::user_info(UserInfo{uuid, name}));
    }
}

TEST(OfflineAuthTest, ASignInTakesTheNicknameAndRefreshAsksAgain) {
    auto m = AuthMessageProvider::create({});
    // The lambda holds its own copy of the shared pointer, so the provider of messages lives as
    // long as the task.
    auto signed_in = std::async(std::launch::async, [m] {
        return launcher::auth::auth_flow::perform_auth(
            std::nullopt, std::make_unique<launcher::auth::offline::OfflineAuthProvider>(), m);
    });
    wait_until_requested(*m);
    EXPECT_FALSE(m->get_message());  // offline shows no link
    m->set_offline_nickname("Игрок_1");
    // The nickname serves as the access token too, and there is no refresh token.
    EXPECT_EQ(signed_in.get().value(),
              (AuthData{"Игрок_1", std::nullopt,
                        UserInfo{"8bdeb7df-f505-3452-b6da-5d71ecb844f6", "Игрок_1"}}));

    // A stored account is revalidated without asking anything.
    const AuthData stored{"Steve", std::nullopt, UserInfo{"whatever", "Steve"}};
    // The stored uuid "whatever" is replaced by the one computed from the token "Steve", so an old
    // account takes on the current uuid rule.
    auto again = launcher::auth::auth_flow::perform_auth(
        stored, std::make_unique<launcher::auth::offline::OfflineAuthProvider>(), m);
    EXPECT_EQ(again.value().user_info.uuid, "e9df5bd1-28bb-31c6-8eb0-4ad41f47d874");
    EXPECT_FALSE(m->need_offline_nickname());

    launcher::auth::offline::OfflineAuthProvider p;
    // In the sign-in loop this answer leads to authenticate, which is where the nickname is asked
    // for again.
    EXPECT_EQ(p.refresh("anything", {}).value(), AuthStep::needs_authentication());
    EXPECT_FALSE(p.get_auth_url());
}

// ---- Provider selection ---------------------------------------------------------

TEST(ProviderSelectionTest, EveryBackend) {
    auto offline = launcher::auth::base::get_auth_provider({evm::OfflineAuthBackend{}});
    ASSERT_TRUE(offline);
    EXPECT_EQ((*offline)->get_name(), "Offline");
    EXPECT_FALSE((*offline)->get_auth_url());

    struct Online {
        evm::AuthBackend backend;
        const char* name;
        std::optional<std::string> auth_url;
    };
    // Microsoft has no URL to report, while Telegram returns the one in its backend and Ely.by a
    // built-in constant.
    const Online built[] = {
        {{evm::TelegramAuthBackend{"https://tg.example/"}}, "Telegram", "https://tg.example/"},
        {{evm::MicrosoftAuthBackend{}}, "Microsoft", std::nullopt},
        {{evm::ElyByAuthBackend{"id", "secret"}},
         "Ely.by",
         std::string(shared::build_constants::ELYBY_BASE_URL)},
    };
    for (const auto& [backend, name, url] : built) {
        SCOPED_TRACE(name);
        auto p = launcher::auth::base::get_auth_provider(backend);
        ASSERT_TRUE(p) << p.error().chain();
        EXPECT_EQ((*p)->get_name(), name);
        EXPECT_EQ((*p)->get_auth_url(), url);
    }
    // Two Telegram providers hold their own copies of the base URL.
    auto a = launcher::auth::base::get_auth_provider({evm::TelegramAuthBackend{"https://a.test"}});
    auto b = launcher::auth::base::get_auth_provider({evm::TelegramAuthBackend{"https://b.test"}});
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)->get_auth_url(), "https://a.test");
    EXPECT_EQ((*b)->get_auth_url(), "https://b.test");
    // The agent's server is the service's main site: https, ending in "/".
    EXPECT_TRUE(shared::build_constants::ELYBY_BASE_URL.starts_with("https://"));
    // The trailing slash matters to code that appends a path directly to this constant.
    EXPECT_TRUE(shared::build_constants::ELYBY_BASE_URL.ends_with("/"));
}

}  // namespace
