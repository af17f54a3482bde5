// The interface every sign-in backend implements, and the choice of backend.
//
// Provider operations block the calling thread (the sign-in task's) and end early,
// with the cancellation error, when `stop` is requested.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "launcher/auth/user_info.hpp"
#include "launcher/auth/web.hpp"
#include "shared/base/error.hpp"
#include "shared/version/auth_backend.hpp"

namespace launcher::auth::auth_flow {
class AuthMessageProvider;
}

namespace launcher::auth::base {

// The tokens one step of a sign-in yields.
struct AuthResultData {
    std::string access_token;
    std::optional<std::string> refresh_token;
    bool operator==(const AuthResultData&) const = default;
};

// The outcome of one provider operation; the variants in this order:
// NeedsAuthentication, NeedsRefresh, Tokens, UserInfo.
struct AuthStep {
    struct NeedsAuthentication {
        bool operator==(const NeedsAuthentication&) const = default;
    };
    struct NeedsRefresh {
        bool operator==(const NeedsRefresh&) const = default;
    };
    std::variant<NeedsAuthentication, NeedsRefresh, AuthResultData, UserInfo> value;

    static AuthStep needs_authentication() { return {NeedsAuthentication{}}; }
    static AuthStep needs_refresh() { return {NeedsRefresh{}}; }
    static AuthStep tokens(AuthResultData t) { return {std::move(t)}; }
    static AuthStep user_info(UserInfo u) { return {std::move(u)}; }
    bool operator==(const AuthStep&) const = default;
};

class AuthProvider {
  public:
    virtual ~AuthProvider() = default;
    // The interactive sign-in; talks to the user only through `messages`.
    [[nodiscard]] virtual shared::Result<AuthStep> authenticate(
        auth_flow::AuthMessageProvider& messages, std::stop_token stop) = 0;
    [[nodiscard]] virtual shared::Result<AuthStep> refresh(std::string refresh_token,
                                                           std::stop_token stop) = 0;
    // A rejected token is reported as the HTTP client's own status error (not
    // wrapped), so that the sign-in tries a refresh.
    [[nodiscard]] virtual shared::Result<AuthStep> get_user_info(std::string_view access_token,
                                                                 std::stop_token stop) = 0;
    // The server the game's authlib-injector agent is pointed at, if any.
    virtual std::optional<std::string> get_auth_url() const = 0;
    virtual std::string get_name() const = 0;
};

// Where the online backends' services are. Every empty field keeps the build's
// default; the test build fills them in to reach its fakes.
struct ServiceHosts {
    std::string microsoft_login_base;
    std::string game_services_base;  // the game's profile, and its login with Xbox Live
    std::string xbox_user_auth_base;
    std::string xsts_base;
    std::string elyby_account_base;
    std::string elyby_base_url;  // where the game's sign-in agent is pointed
};

// A new provider for the backend, owned by the caller. No input or output happens;
// it fails only when an HTTP client cannot be made.
[[nodiscard]] shared::Result<std::unique_ptr<AuthProvider>> get_auth_provider(
    const shared::version::extra_version_metadata::AuthBackend& backend);
// The same with the services at `hosts`, and the sign-in link opened by `opener`
// (the system's when empty).
[[nodiscard]] shared::Result<std::unique_ptr<AuthProvider>> get_auth_provider_at(
    const shared::version::extra_version_metadata::AuthBackend& backend, const ServiceHosts& hosts,
    web::UrlOpener opener = {});

}  // namespace launcher::auth::base

namespace launcher::auth {
using base::AuthProvider;
using base::AuthResultData;
using base::AuthStep;
}  // namespace launcher::auth
