// Microsoft sign-in with the OAuth 2.0 device authorization grant, then the Xbox
// Live exchange for a game access token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "launcher/auth/base.hpp"
#include "launcher/auth/minecraft_msa_auth.hpp"
#include "launcher/auth/web.hpp"
#include "shared/base/error.hpp"
#include "shared/base/record.hpp"

namespace launcher::auth::microsoft {

enum class AuthError { AuthTimeout };
std::string error_display(AuthError e);
std::string error_debug(AuthError e);

// An OAuth error response (RFC 6749 5.2), or an answer that could not be read.
struct OAuthError {
    std::string error;  // empty: the answer could not be read
    std::optional<std::string> error_description;
    std::optional<std::string> error_uri;
    std::string detail;  // for an unreadable answer: why (never its content)
};
std::string error_display(const OAuthError& e);
std::string error_debug(const OAuthError& e);

struct MinecraftProfileResponse {
    std::string id;
    std::string name;

    static constexpr auto fields = shared::record::table(
        "MinecraftProfileResponse", shared::record::required("id", &MinecraftProfileResponse::id),
        shared::record::required("name", &MinecraftProfileResponse::name));
};

// How long the device code is polled for; also the longest pause between two polls.
inline constexpr std::chrono::seconds DEVICE_CODE_DEADLINE{300};
// The shortest pause between two polls, whatever the service asks for.
inline constexpr std::chrono::seconds MIN_POLL_INTERVAL{1};

struct MicrosoftOptions {
    std::string login_base;     // Microsoft account service; default from the build
    std::string services_base;  // game services (profile); default from the build
    std::string client_id;      // default from the build
    std::optional<minecraft_msa_auth::XboxEndpoints> xbox;
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    web::UrlOpener opener;
    web::Sleeper sleeper;
    std::function<std::chrono::steady_clock::time_point()> clock;
};

class MicrosoftAuthProvider final : public AuthProvider {
  public:
    explicit MicrosoftAuthProvider(MicrosoftOptions options = {});

    shared::Result<AuthStep> authenticate(auth_flow::AuthMessageProvider& messages,
                                          std::stop_token stop) override;
    shared::Result<AuthStep> refresh(std::string refresh_token, std::stop_token stop) override;
    shared::Result<AuthStep> get_user_info(std::string_view access_token,
                                           std::stop_token stop) override;
    std::optional<std::string> get_auth_url() const override { return std::nullopt; }
    std::string get_name() const override { return "Microsoft"; }

    // The one scope every request asks for.
    std::string scope() const;

  private:
    shared::Result<AuthResultData> exchange(std::string ms_access,
                                            std::optional<std::string> ms_refresh,
                                            std::stop_token stop) const;
    MicrosoftOptions o_;
};

}  // namespace launcher::auth::microsoft
