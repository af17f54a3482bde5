// The bounded sign-in state machine, and the channel through which a running
// sign-in shows a link (and code) or asks the account window for a nickname.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "launcher/auth/base.hpp"
#include "launcher/auth/user_info.hpp"
#include "launcher/lang.hpp"
#include "shared/base/error.hpp"

namespace launcher::auth::auth_flow {

enum class AuthError { InfiniteAuthLoop };
std::string error_display(AuthError e);
std::string error_debug(AuthError e);  // the variant's name

}  // namespace launcher::auth::auth_flow

// Logged by what happened, not by the bare variant name.
template <>
inline constexpr bool shared::logs_display<launcher::auth::auth_flow::AuthError> = true;

namespace launcher::auth::auth_flow {

// The most passes one sign-in may take.
inline constexpr unsigned MAX_AUTH_PASSES = 10;

// Shared by reference count between one running sign-in (which posts and asks) and
// the account window (which reads every frame and answers). Every call holds the
// lock only for a few field updates; a waiting nickname request does not hold it.
class AuthMessageProvider {
  public:
    // `request_repaint` is called, from any thread, whenever the message changes.
    static std::shared_ptr<AuthMessageProvider> create(std::function<void()> request_repaint);

    // Sign-in side.
    // Only AuthMessage and DeviceAuthMessage may be shown; any other kind is refused
    // with "Expected AuthMessage, got <debug form>" and changes nothing.
    [[nodiscard]] shared::Status set_message(lang::LangMessage message);
    // Counts a request, then waits for the next nickname. A stop ends the wait with
    // the cancellation error and leaves the request counted.
    [[nodiscard]] shared::Result<std::string> request_offline_nickname(std::stop_token stop);

    // Window side.
    std::optional<lang::LangMessage> get_message() const;
    bool need_offline_nickname() const;
    // Answers one waiting request; with none waiting the nickname is dropped, so it
    // can never answer a later request that the user has not seen.
    void set_offline_nickname(std::string nickname);
    // Drops the message; waiting requests stay counted.
    void clear();

  private:
    explicit AuthMessageProvider(std::function<void()> request_repaint)
        : request_repaint_(std::move(request_repaint)) {}
    void repaint() const {
        if (request_repaint_) request_repaint_();
    }

    mutable std::mutex state_mutex_;
    std::condition_variable_any nickname_sent_;
    std::optional<lang::LangMessage> message_;
    std::uint32_t nickname_requests_ = 0;
    std::deque<std::string> nicknames_;  // the unbounded channel
    std::mutex receiver_mutex_;          // one waiting receiver at a time
    std::function<void()> request_repaint_;
};

// One run of the state machine, with the number of passes it took.
struct AuthRun {
    shared::Result<AuthData> result;
    unsigned passes = 0;
};
AuthRun run_auth(std::optional<AuthData> stored, AuthProvider& provider,
                 AuthMessageProvider& messages, std::stop_token stop = {});

// Drives the provider from the stored account (revalidated, its player asked again)
// or from nothing to a complete account, in at most MAX_AUTH_PASSES passes.
[[nodiscard]] shared::Result<AuthData> perform_auth(std::optional<AuthData> stored,
                                                    std::unique_ptr<AuthProvider> provider,
                                                    std::shared_ptr<AuthMessageProvider> messages,
                                                    std::stop_token stop = {});

}  // namespace launcher::auth::auth_flow

namespace launcher::auth {
using auth_flow::AuthMessageProvider;
}
