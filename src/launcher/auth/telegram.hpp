// Sign-in through a login service that works with a Telegram bot: the user confirms
// a one-time code in Telegram while the launcher long-polls the service.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "launcher/auth/base.hpp"
#include "launcher/auth/web.hpp"
#include "shared/base/error.hpp"
#include "shared/base/record.hpp"
#include "shared/http/http.hpp"

namespace launcher::auth::telegram {

struct BotInfo {
    std::string bot_username;

    static constexpr auto fields = shared::record::table(
        "BotInfo", shared::record::required("bot_username", &BotInfo::bot_username));
};
struct LoginStartResponse {
    std::string code;
    std::string intermediate_token;

    static constexpr auto fields = shared::record::table(
        "LoginStartResponse", shared::record::required("code", &LoginStartResponse::code),
        shared::record::required("intermediate_token", &LoginStartResponse::intermediate_token));
};

struct TGOptions {
    std::string link_host;  // defaults to the build's Telegram link host
    // The service holds a poll open until the user confirms; a poll that outlives
    // this limit is sent again.
    std::chrono::milliseconds poll_timeout{std::chrono::seconds(90)};
    // Every other request.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    web::UrlOpener opener;  // defaults to the system's
    web::Sleeper sleeper;   // defaults to a real pause
};

class TGAuthProvider final : public AuthProvider {
  public:
    [[nodiscard]] static shared::Result<TGAuthProvider> create(std::string auth_base_url,
                                                               TGOptions options = {});

    shared::Result<AuthStep> authenticate(auth_flow::AuthMessageProvider& messages,
                                          std::stop_token stop) override;
    // This service never refreshes: back to a new login.
    shared::Result<AuthStep> refresh(std::string refresh_token, std::stop_token stop) override;
    shared::Result<AuthStep> get_user_info(std::string_view access_token,
                                           std::stop_token stop) override;
    std::optional<std::string> get_auth_url() const override { return auth_base_url_; }
    std::string get_name() const override { return "Telegram"; }

    [[nodiscard]] shared::Result<std::string> get_bot_name(std::stop_token stop) const;

  private:
    TGAuthProvider(std::string url, TGOptions o, shared::http::Client c, shared::http::Client p)
        : auth_base_url_(std::move(url)),
          options_(std::move(o)),
          client_(std::move(c)),
          poll_client_(std::move(p)) {}

    std::string auth_base_url_;
    TGOptions options_;
    shared::http::Client client_;
    shared::http::Client poll_client_;
};

}  // namespace launcher::auth::telegram
