// The exchange of a Microsoft account access token for a game access token:
// Xbox Live user authentication, XSTS authorization, the game services' login.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/base/json.hpp"
#include "shared/http/http.hpp"

namespace launcher::auth::minecraft_msa_auth {

struct XboxLiveAuthenticationResponse {
    std::string token;
    std::map<std::string, std::vector<std::map<std::string, std::string>>> display_claims;

    static constexpr auto fields = shared::record::table(
        "XboxLiveAuthenticationResponse",
        shared::record::required("Token", &XboxLiveAuthenticationResponse::token),
        shared::record::required("DisplayClaims", &XboxLiveAuthenticationResponse::display_claims));
};
struct XboxLiveAuthenticationResponseError {
    std::string identity;
    std::uint64_t xerr = 0;
    std::string message;
    std::string redirect;

    static constexpr auto fields = shared::record::table(
        "XboxLiveAuthenticationResponseError",
        shared::record::required("Identity", &XboxLiveAuthenticationResponseError::identity),
        shared::record::required("XErr", &XboxLiveAuthenticationResponseError::xerr),
        shared::record::required("Message", &XboxLiveAuthenticationResponseError::message),
        shared::record::required("Redirect", &XboxLiveAuthenticationResponseError::redirect));
};
enum class MinecraftTokenType { Bearer };
struct MinecraftAuthenticationResponse {
    std::string username;
    std::string access_token;
    MinecraftTokenType token_type = MinecraftTokenType::Bearer;
    std::uint32_t expires_in = 0;
};
[[nodiscard]] shared::Status read_json(const shared::json::Value& v, MinecraftTokenType& out);
[[nodiscard]] shared::Status read_json(const shared::json::Value& v,
                                       MinecraftAuthenticationResponse& out);

inline constexpr std::uint64_t XERR_ADD_TO_FAMILY = 2148916238u;  // 0x8015DC0E
inline constexpr std::uint64_t XERR_NO_XBOX = 2148916233u;        // 0x8015DC09

struct MinecraftAuthorizationError {
    enum class Kind { Request, AddToFamily, NoXbox, MissingClaims };
    Kind kind = Kind::Request;
    std::string text;  // Request: the display text of the HTTP client's error (its cause)
};
std::string error_display(const MinecraftAuthorizationError& e);
std::string error_debug(const MinecraftAuthorizationError& e);

// The service hosts; each base URL is scheme and host (tests use 127.0.0.1 fakes),
// the names in the bodies are the real hosts whatever the base URLs are.
struct XboxEndpoints {
    std::string user_auth_base;  // .../user/authenticate
    std::string xsts_base;       // .../xsts/authorize
    std::string services_base;   // .../authentication/login_with_xbox
    std::string user_auth_host;  // SiteName
    std::string auth_domain;     // RelyingParty of step 1
    std::string services_host;   // RelyingParty of step 2
    static XboxEndpoints defaults();
};

class MinecraftAuthorizationFlow {
  public:
    MinecraftAuthorizationFlow(shared::http::Client client, XboxEndpoints endpoints)
        : client_(std::move(client)), endpoints_(std::move(endpoints)) {}

    [[nodiscard]] shared::Result<MinecraftAuthenticationResponse> exchange_microsoft_token(
        std::string microsoft_access_token, std::stop_token stop = {}) const;

    // Step 1: the user token and the user hash.
    [[nodiscard]] shared::Result<std::pair<std::string, std::string>> xbox_token(
        const std::string& microsoft_access_token, std::stop_token stop) const;
    // Step 2.
    [[nodiscard]] shared::Result<XboxLiveAuthenticationResponse> xbox_security_token(
        const std::string& user_token, std::stop_token stop) const;

    // The bodies, compact with their keys in byte order.
    std::string user_auth_body(const std::string& microsoft_access_token) const;
    std::string xsts_body(const std::string& user_token) const;

  private:
    shared::http::Client client_;
    XboxEndpoints endpoints_;
};

// "a.b.c" from "https://a.b.c/..." (the host of a base URL).
std::string host_of(std::string_view url);

}  // namespace launcher::auth::minecraft_msa_auth
