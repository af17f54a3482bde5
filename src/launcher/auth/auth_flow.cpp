/*
 * Runs a sign-in as a loop over one current step, asking the provider for tokens, a refresh or the
 * player until the player is known, an error ends it or the passes run out. The message provider
 * joins that loop to the window: the sign-in posts a message or blocks for a nickname, and the
 * window reads and answers. Both sides share the message, the request count and the queue under
 * state_mutex_. Repaints and notifications happen after that lock is released.
 */
#include "launcher/auth/auth_flow.hpp"

#include "shared/http/http.hpp"

namespace launcher::auth::auth_flow {

std::string error_display(AuthError) {
    return "Auth loop exceeded max iterations";
}

std::string error_debug(AuthError) {
    return "InfiniteAuthLoop";
}

// ---- AuthMessageProvider ----------------------------------------------------

std::shared_ptr<AuthMessageProvider> AuthMessageProvider::create(
    std::function<void()> request_repaint) {
    return std::shared_ptr<AuthMessageProvider>(
        new AuthMessageProvider(std::move(request_repaint)));
}

shared::Status AuthMessageProvider::set_message(lang::LangMessage message) {
    using K = lang::LangMessage::Kind;
    if (message.kind() != K::AuthMessage && message.kind() != K::DeviceAuthMessage)
        return shared::fail("Expected AuthMessage, got {}", message.debug());
    {
        std::lock_guard lock(state_mutex_);
        message_ = std::move(message);
    }
    // Outside the lock, since the callback may come back into get_message, which takes the same
    // non-recursive mutex.
    repaint();
    return {};
}

shared::Result<std::string> AuthMessageProvider::request_offline_nickname(std::stop_token stop) {
    {
        std::lock_guard lock(state_mutex_);
        // Counted before queueing for receiver_mutex_: a second request is already visible to the
        // window while the first still waits, so both can be answered.
        ++nickname_requests_;
    }
    // Held through the whole wait and taken before state_mutex_. The answering side takes
    // state_mutex_ alone, so it gets in while the wait has released it.
    std::lock_guard receiver(receiver_mutex_);
    std::unique_lock lock(state_mutex_);
    // The result is the predicate's value, so a nickname already queued is returned even when a
    // stop was asked for.
    if (!nickname_sent_.wait(lock, stop, [&] { return !nicknames_.empty(); }))
        return shared::fail(shared::cancelled());
    std::string nickname = std::move(nicknames_.front());
    nicknames_.pop_front();
    return nickname;
}

std::optional<lang::LangMessage> AuthMessageProvider::get_message() const {
    std::lock_guard lock(state_mutex_);
    return message_;
}

bool AuthMessageProvider::need_offline_nickname() const {
    std::lock_guard lock(state_mutex_);
    return nickname_requests_ != 0;
}

void AuthMessageProvider::set_offline_nickname(std::string nickname) {
    {
        std::lock_guard lock(state_mutex_);
        if (nickname_requests_ == 0) return;
        --nickname_requests_;
        nicknames_.push_back(std::move(nickname));
    }
    nickname_sent_.notify_all();
}

void AuthMessageProvider::clear() {
    {
        std::lock_guard lock(state_mutex_);
        message_.reset();
    }
    repaint();
}

// ---- The state machine --------------------------------------------------------

namespace {

// Only the error itself is looked at, never its causes: a backend that wants a
// refresh returns the client's status error unwrapped.
bool is_client_status_error(const shared::Error& e) {
    const shared::http::HttpError* h = shared::http::as_http_error(e);
    // A 401 or 404 leads to a refresh; a 500, or a failure with no status, ends the sign-in.
    return h && h->is_status() && h->status && *h->status >= 400 && *h->status <= 499;
}

}  // namespace

AuthRun run_auth(std::optional<AuthData> stored, AuthProvider& provider,
                 AuthMessageProvider& messages, std::stop_token stop) {
    AuthRun run{shared::fail(AuthError::InfiniteAuthLoop), 0};
    std::optional<AuthResultData> current;
    AuthStep state = AuthStep::needs_authentication();
    if (stored) {
        current = AuthResultData{stored->access_token, stored->refresh_token};
        state = AuthStep::tokens(*current);
    }

    auto end = [&](shared::Result<AuthData> r) {
        run.result = std::move(r);
        return std::move(run);
    };

    // Stored tokens turned down with a 401 take four passes when the refresh works: tokens,
    // refresh, new tokens, player.
    while (run.passes < MAX_AUTH_PASSES) {
        if (stop.stop_requested()) return end(shared::fail(shared::cancelled()));
        ++run.passes;
        if (std::holds_alternative<AuthStep::NeedsAuthentication>(state.value)) {
            auto step = provider.authenticate(messages, stop);
            if (!step) return end(shared::fail(std::move(step).error()));
            state = std::move(*step);
        } else if (std::holds_alternative<AuthStep::NeedsRefresh>(state.value)) {
            if (current && current->refresh_token) {
                auto step = provider.refresh(*current->refresh_token, stop);
                if (!step) return end(shared::fail(std::move(step).error()));
                state = std::move(*step);
            } else {
                // Without a refresh token the sign-in starts over, at the cost of this pass.
                state = AuthStep::needs_authentication();
            }
        } else if (auto* tokens = std::get_if<AuthResultData>(&state.value)) {
            // Remembered because the later steps carry no tokens: a refresh needs the old refresh
            // token, and the finished account takes both from here.
            current = *tokens;
            auto step = provider.get_user_info(current->access_token, stop);
            if (step) {
                state = std::move(*step);
            } else if (is_client_status_error(step.error())) {
                state = AuthStep::needs_refresh();
            } else {
                return end(shared::fail(std::move(step).error()));
            }
        } else {
            auto& user = std::get<UserInfo>(state.value);
            if (!current) return end(shared::fail("The sign-in gave a player before any tokens"));
            return end(AuthData{current->access_token, current->refresh_token, std::move(user)});
        }
    }
    return end(shared::fail(AuthError::InfiniteAuthLoop));
}

shared::Result<AuthData> perform_auth(std::optional<AuthData> stored,
                                      std::unique_ptr<AuthProvider> provider,
                                      std::shared_ptr<AuthMessageProvider> messages,
                                      std::stop_token stop) {
    return run_auth(std::move(stored), *provider, *messages, std::move(stop)).result;
}

}  // namespace launcher::auth::auth_flow
