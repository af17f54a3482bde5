// Ely.by sign-in: the OAuth 2.0 authorization-code flow, with the code received by
// a redirect server on 127.0.0.1 for the length of the sign-in.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "launcher/auth/base.hpp"
#include "launcher/auth/redirect_server.hpp"
#include "launcher/auth/web.hpp"
#include "shared/base/error.hpp"

namespace launcher::auth::elyby {

enum class AuthError {
    InvalidCode,
    InvalidTokenType,
    MissingAccessToken,
    RequestError,
    AuthTimeout,
    MissingQueryString,
};
std::string error_display(AuthError e);
std::string error_debug(AuthError e);

// The redirect's query, read as a form (percent escapes decoded, "+" a space).
// `state` is the value the authorization request carried, sent back by the service.
struct AuthQuery {
    std::string code;
    std::optional<std::string> state;
};
[[nodiscard]] shared::Result<AuthQuery> read_auth_query(std::string_view query);

// What one redirect request hands to the waiting sign-in.
struct TokenResult {
    struct Token {
        std::string access_token;
    };
    struct InvalidCode {};  // the service refused the code: keep waiting
    struct Failed {
        shared::Error error;
    };
    std::variant<Token, InvalidCode, Failed> value;
};

// Everything a redirect request needs to exchange its code.
struct RedirectContext {
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;
    std::string state;
    std::string account_base;  // the service's account host, no trailing "/"
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// The token exchange: the code for an access token at the token endpoint.
[[nodiscard]] shared::Result<std::string> exchange_code(const RedirectContext& ctx,
                                                        std::string_view code,
                                                        std::stop_token stop);

// One request on the redirect server. A request without a query, without a code or
// with another `state` is answered with 400 and hands nothing over: the sign-in
// keeps waiting and no code is exchanged.
struct HandledRequest {
    redirect_server::Reply reply;
    std::optional<TokenResult> result;
};
HandledRequest handle_request(std::string_view target, const RedirectContext& ctx,
                              std::stop_token stop);

struct ElyByOptions {
    std::string account_base;  // default from the build
    std::string base_url;      // what get_auth_url gives; default from the build
    // How long the sign-in waits for the browser, started again after every request.
    std::chrono::milliseconds wait_timeout{std::chrono::seconds(120)};
    redirect_server::Limits limits;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    web::UrlOpener opener;  // defaults to the system's
};

class ElyByAuthProvider final : public AuthProvider {
  public:
    ElyByAuthProvider(std::string client_id, std::string client_secret, ElyByOptions options = {});

    shared::Result<AuthStep> authenticate(auth_flow::AuthMessageProvider& messages,
                                          std::stop_token stop) override;
    // This service never refreshes: back to a new sign-in.
    shared::Result<AuthStep> refresh(std::string refresh_token, std::stop_token stop) override;
    shared::Result<AuthStep> get_user_info(std::string_view access_token,
                                           std::stop_token stop) override;
    std::optional<std::string> get_auth_url() const override { return o_.base_url; }
    std::string get_name() const override { return "Ely.by"; }

    // The page the browser opens for a redirect to `redirect_uri`.
    std::string authorization_url(std::string_view redirect_uri, std::string_view state) const;

  private:
    std::string client_id_;
    std::string client_secret_;
    ElyByOptions o_;
};

}  // namespace launcher::auth::elyby
