#include "launcher/app/auth_state.hpp"

#include "shared/connect_error.hpp"
#include "shared/http/http.hpp"
#include "shared/logs.hpp"

namespace launcher::app::auth_state {

namespace {
std::shared_ptr<spdlog::logger> log() {
    return shared::logs::get("launcher::app::auth_state");
}
}  // namespace

AuthStatus classify_auth_error(const shared::Error& e) {
    if (shared::utils::is_connect_error(e)) return AuthStatus::Offline;
    // The error itself, not its causes.
    if (const shared::http::HttpError* h = shared::http::as_http_error(e);
        h && (h->is_timeout() || (h->is_status() && h->status == 524)))
        return AuthStatus::Timeout;
    log()->error("Auth error:\n{}", e.debug());
    return AuthStatus::Error;
}

AuthResult run_auth_task_with(std::optional<auth::AuthData> stored,
                              shared::version::extra_version_metadata::AuthBackend backend,
                              shared::Result<std::unique_ptr<auth::AuthProvider>> provider,
                              std::shared_ptr<auth::AuthMessageProvider> messages,
                              std::stop_token stop) {
    AuthResult out{std::nullopt, std::move(backend), AuthStatus::Error};
    shared::Result<auth::AuthData> signed_in =
        provider ? auth::auth_flow::perform_auth(std::move(stored), std::move(*provider),
                                                 std::move(messages), stop)
                 : shared::Result<auth::AuthData>(shared::fail(std::move(provider).error()));
    if (signed_in) {
        out.auth_data = std::move(*signed_in);
        out.status = AuthStatus::Online;
        return out;
    }
    if (stop.stop_requested()) return out;  // cancelled: nobody takes this result
    out.status = classify_auth_error(signed_in.error());
    return out;
}

AuthResult run_auth_task(std::optional<auth::AuthData> stored,
                         shared::version::extra_version_metadata::AuthBackend backend,
                         std::shared_ptr<auth::AuthMessageProvider> messages,
                         std::stop_token stop) {
    auto provider = auth::base::get_auth_provider(backend);
    return run_auth_task_with(std::move(stored), std::move(backend), std::move(provider),
                              std::move(messages), std::move(stop));
}

BackgroundTask<AuthResult> authenticate(
    const panel::Executor& executor, const GuiHandle& gui, std::optional<auth::AuthData> stored,
    const shared::version::extra_version_metadata::AuthBackend& backend,
    std::shared_ptr<auth::AuthMessageProvider> messages) {
    auto provider = auth::base::get_auth_provider(backend);
    return panel::start_task<AuthResult>(
        executor, gui,
        [stored = std::move(stored), backend, provider = std::move(provider),
         messages = std::move(messages)](std::stop_token stop) mutable {
            return run_auth_task_with(std::move(stored), std::move(backend), std::move(provider),
                                      std::move(messages), std::move(stop));
        });
}

namespace {
auth::AuthStorage load_storage(const config::Config& config) {
    auto loaded = auth::AuthStorage::load(config);
    if (!loaded) shared::exit_with_error(loaded.error());
    return std::move(*loaded);
}
}  // namespace

AuthState::AuthState(GuiHandle, const config::Config& config)
    : auth_storage(load_storage(config)) {}

}  // namespace launcher::app::auth_state
