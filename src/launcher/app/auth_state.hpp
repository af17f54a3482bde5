// The sign-in task of the account panel: runs one sign-in and reports the account
// it got with a status the panel shows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "launcher/app/background_task.hpp"
#include "launcher/app/panel.hpp"
#include "launcher/app/ui/gui_context.hpp"
#include "launcher/auth/auth_flow.hpp"
#include "launcher/auth/auth_storage.hpp"
#include "launcher/auth/base.hpp"
#include "launcher/auth/user_info.hpp"
#include "shared/error.hpp"
#include "shared/version/extra_version_metadata.hpp"

namespace launcher::app::auth_state {

enum class AuthStatus : std::uint8_t {
    Authorizing = 0,  // under way, or nothing known yet
    Online = 1,       // signed in or validated in this run
    Error = 2,
    Offline = 3,  // the failure was a lost connection
    Timeout = 4,  // an HTTP time-out or status 524
};

struct AuthResult {
    std::optional<auth::AuthData> auth_data;  // present exactly when Online
    shared::version::extra_version_metadata::AuthBackend auth_backend;
    AuthStatus status = AuthStatus::Authorizing;
};

// How a failed sign-in is shown: Offline, Timeout, or Error (which is logged as
// "Auth error:", a line break and the error's debug form).
AuthStatus classify_auth_error(const shared::Error& e);

// The task body: selects the backend's provider, runs the sign-in and turns its
// outcome into a result. A stopped task gives an Error status and logs nothing;
// its result is never taken.
AuthResult run_auth_task(std::optional<auth::AuthData> stored,
                         shared::version::extra_version_metadata::AuthBackend backend,
                         std::shared_ptr<auth::AuthMessageProvider> messages,
                         std::stop_token stop = {});

// The same with a provider already made (tests hand in fakes).
AuthResult run_auth_task_with(std::optional<auth::AuthData> stored,
                              shared::version::extra_version_metadata::AuthBackend backend,
                              shared::Result<std::unique_ptr<auth::AuthProvider>> provider,
                              std::shared_ptr<auth::AuthMessageProvider> messages,
                              std::stop_token stop = {});

// Starts one sign-in for the account panel: builds the backend's provider and runs
// run_auth_task_with on `executor` as a background task whose outcome asks `gui` for a
// repaint. Cancelling or dropping the task stops the provider where it waits (a
// nickname request, a poll) and gives no AuthResult.
BackgroundTask<AuthResult> authenticate(
    const panel::Executor& executor, const GuiHandle& gui, std::optional<auth::AuthData> stored,
    const shared::version::extra_version_metadata::AuthBackend& backend,
    std::shared_ptr<auth::AuthMessageProvider> messages);

// The account panel's state. The account row, its windows and the sign-in steps come
// with that panel; the launch area reads the store and the status.
struct AuthState {
    // Loads the account store; a launcher directory that cannot be had ends the program.
    AuthState(GuiHandle gui, const config::Config& config);

    auth::AuthStorage auth_storage;
    AuthStatus auth_status = AuthStatus::Authorizing;
};

}  // namespace launcher::app::auth_state

namespace launcher::app {
using auth_state::AuthState;
using auth_state::AuthStatus;
}  // namespace launcher::app
