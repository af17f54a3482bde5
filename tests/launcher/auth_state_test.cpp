// The account panel's sign-in task on a runtime: an offline sign-in answered through
// the message channel, a stored offline account revalidated, and a run dropped while
// it waits for the player.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "launcher/app/auth_state.hpp"
#include "launcher/auth/offline.hpp"
#include "support/net_test_support.hpp"

namespace {

namespace evm = shared::version::extra_version_metadata;
using launcher::app::BackgroundTask;
using launcher::app::GuiContext;
using launcher::app::auth_state::AuthResult;
using launcher::app::auth_state::AuthStatus;
using launcher::auth::AuthData;
using launcher::auth::AuthMessageProvider;
using namespace std::chrono_literals;

constexpr auto WAIT = 60s;  // only a hung task reaches it

// A window that counts its repaint requests and lets the test wait for them.
struct RepaintWindow {
    std::shared_ptr<GuiContext> gui = std::make_shared<GuiContext>();
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;

    RepaintWindow() {
        gui->set_waker([this] {
            std::lock_guard lock(mutex);
            ++wakes;
            woken.notify_all();
        });
    }
    ~RepaintWindow() { gui->set_waker({}); }
    bool wait_wakes(int n) {
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, WAIT, [&] { return wakes >= n; });
    }
};

void wait_nickname_request(const AuthMessageProvider& messages) {
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (!messages.need_offline_nickname() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(messages.need_offline_nickname());
}

const evm::AuthBackend STATE_OFFLINE{evm::OfflineAuthBackend{}};

}  // namespace

TEST(AuthenticateTask, AnOfflineSignInEndsOnlineWithTheNicknameAndRepaintsOnce) {
    net_test::LogCapture logs("launcher::app::auth_state");
    boost::asio::thread_pool pool(2);
    RepaintWindow window;
    auto messages = AuthMessageProvider::create({});
    auto task = launcher::app::auth_state::authenticate(pool.get_executor(), window.gui,
                                                        std::nullopt, STATE_OFFLINE, messages);
    wait_nickname_request(*messages);
    EXPECT_FALSE(task.has_result());
    messages->set_offline_nickname("Steve");
    ASSERT_TRUE(window.wait_wakes(1));
    ASSERT_TRUE(task.has_result());
    auto outcome = std::move(task).take_result();
    ASSERT_TRUE(outcome.is_finished());
    const AuthResult& r = *outcome.finished();
    EXPECT_EQ(r.status, AuthStatus::Online);
    EXPECT_EQ(r.auth_backend, STATE_OFFLINE);
    ASSERT_TRUE(r.auth_data);
    EXPECT_EQ(r.auth_data->user_info.username, "Steve");
    EXPECT_EQ(r.auth_data->user_info.uuid, launcher::auth::offline::offline_uuid("Steve"));
    EXPECT_EQ(r.auth_data->access_token, "Steve");
    pool.join();
    EXPECT_EQ(window.wakes, 1);
    EXPECT_TRUE(logs.records().empty());
}

TEST(AuthenticateTask, AStoredOfflineAccountIsRevalidatedWithoutAskingThePlayer) {
    boost::asio::thread_pool pool(1);
    RepaintWindow window;
    auto messages = AuthMessageProvider::create({});
    AuthData stored{"Alex", std::nullopt, {"stale-uuid", "Alex"}};
    auto task = launcher::app::auth_state::authenticate(pool.get_executor(), window.gui, stored,
                                                        STATE_OFFLINE, messages);
    ASSERT_TRUE(window.wait_wakes(1));
    auto outcome = std::move(task).take_result();
    ASSERT_TRUE(outcome.is_finished());
    EXPECT_EQ(outcome.finished()->status, AuthStatus::Online);
    ASSERT_TRUE(outcome.finished()->auth_data);
    // The player is asked again: the stored uuid is not taken on trust.
    EXPECT_EQ(outcome.finished()->auth_data->user_info.uuid,
              launcher::auth::offline::offline_uuid("Alex"));
    EXPECT_FALSE(messages->need_offline_nickname());
}

TEST(AuthenticateTask, ADroppedSignInWaitingForTheNicknameGivesNoResult) {
    net_test::LogCapture logs("launcher::app::auth_state");
    boost::asio::thread_pool pool(1);
    RepaintWindow window;
    auto messages = AuthMessageProvider::create({});
    {
        std::optional<BackgroundTask<AuthResult>> field = launcher::app::auth_state::authenticate(
            pool.get_executor(), window.gui, std::nullopt, STATE_OFFLINE, messages);
        wait_nickname_request(*messages);
        field->cancel();
        EXPECT_TRUE(field->has_result());
        // The waiting request lets go at once; the task stores Cancelled and repaints.
        ASSERT_TRUE(window.wait_wakes(1));
        BackgroundTask<AuthResult> taken = std::move(*field);
        field.reset();
        EXPECT_TRUE(std::move(taken).take_result().is_cancelled());
    }
    // A nickname typed after the cancel answers nobody; the pool is free again.
    messages->set_offline_nickname("Late");
    pool.join();
    EXPECT_EQ(window.wakes, 1);
    EXPECT_TRUE(logs.records().empty());
}
