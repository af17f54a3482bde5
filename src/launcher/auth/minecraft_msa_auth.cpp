/*
 * Trades a Microsoft access token for a game access token in three posts that must run in order:
 * the first yields a user token and a user hash, the second turns the user token into a security
 * token, and the third sends hash and security token together to the game services. A failure at
 * one step ends the chain. Transport, status and parsing failures become the Request kind with
 * their cause attached, while refusals tied to the account get kinds of their own.
 */
#include "launcher/auth/minecraft_msa_auth.hpp"

#include "shared/build_constants.hpp"

namespace launcher::auth::minecraft_msa_auth {

namespace http = shared::http;
namespace json = shared::json;
using Kind = MinecraftAuthorizationError::Kind;

// The match is exact, so "bearer" in lower case is refused too.
shared::Status read_json(const json::Value& v, MinecraftTokenType& out) {
    const std::string* s = v.string();
    if (s == nullptr) return shared::fail(json::invalid_type(v, "enum MinecraftTokenType"));
    // The value is not quoted: the error must not carry reply content.
    if (*s != "Bearer") return shared::fail(json::json_error("unknown variant, expected `Bearer`"));
    out = MinecraftTokenType::Bearer;
    return {};
}

shared::Status read_json(const json::Value& v, MinecraftAuthenticationResponse& out) {
    // Read into 64 bits first so that the range can be tested before narrowing; 4294967296 cast
    // directly to 32 bits would become 0.
    std::uint64_t expires = 0;
    TRY(json::Fields("MinecraftAuthenticationResponse")
            .required("username", out.username)
            .required("access_token", out.access_token)
            .required("token_type", out.token_type)
            .required("expires_in", expires)
            .read(v));
    if (expires > UINT32_MAX)
        return shared::fail(json::json_error("invalid value: integer, expected u32"));
    out.expires_in = static_cast<std::uint32_t>(expires);
    return {};
}

// Only the Request kind carries `text`; the others have fixed wording.
std::string error_display(const MinecraftAuthorizationError& e) {
    switch (e.kind) {
        case Kind::Request:
            return e.text;
        case Kind::AddToFamily:
            return "Minor must be added to microsoft family";
        case Kind::NoXbox:
            return "Account does not have xbox";
        case Kind::MissingClaims:
            return "missing claims from response";
    }
    // Reached only by a value outside the enum. Having no default label lets a compiler point out
    // a new kind that the switch lacks.
    return {};
}

std::string error_debug(const MinecraftAuthorizationError& e) {
    switch (e.kind) {
        case Kind::Request:
            return "Request";
        case Kind::AddToFamily:
            return "AddToFamily";
        case Kind::NoXbox:
            return "NoXbox";
        case Kind::MissingClaims:
            return "MissingClaims";
    }
    return {};
}

std::string host_of(std::string_view url) {
    auto p = url.find("://");
    if (p != std::string_view::npos) url.remove_prefix(p + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    return std::string(url);
}

// The host fields are derived from the base addresses, so each base must be set before its host.
// Changing a base afterwards leaves the hosts stale, and the request bodies are built from them.
XboxEndpoints XboxEndpoints::defaults() {
    namespace bc = shared::build_constants;
    XboxEndpoints e;
    e.user_auth_base = bc::XBOX_USER_AUTH_BASE;
    e.xsts_base = bc::XSTS_AUTH_BASE;
    e.services_base = bc::MC_SERVICES_BASE;
    e.user_auth_host = host_of(e.user_auth_base);
    // The domain of which the user and XSTS hosts are subdomains.
    std::string h = e.user_auth_host;
    // Removes the first label: "user.auth.example" gives "auth.example". A host without a dot is
    // kept whole.
    auto dot = h.find('.');
    e.auth_domain = dot == std::string::npos ? h : h.substr(dot + 1);
    e.services_host = host_of(e.services_base);
    return e;
}

namespace {

// The Request variant: shows the HTTP client's error text and keeps that error as
// its cause, so its kind (lost connection, time-out, status) stays visible.
shared::Error request_error(shared::Error cause) {
    // The text is taken before `cause` is moved into the new error below.
    std::string text = cause.display();
    return shared::Error(MinecraftAuthorizationError{Kind::Request, std::move(text)})
        .with_cause(std::move(cause));
}

shared::Error kind_error(Kind k) {
    return shared::Error(MinecraftAuthorizationError{k, {}});
}

// Does not look at the status, so callers test it first; otherwise an error page would be reported
// as a parsing failure.
template <class T>
shared::Result<T> read_reply(const http::Response& r) {
    auto v = r.json_as<T>();
    if (!v) return shared::fail(request_error(std::move(v).error()));
    return v;
}

}  // namespace

// SiteName has to name the same host as the scope under which the Microsoft token was requested;
// both come from `user_auth_host`.
std::string MinecraftAuthorizationFlow::user_auth_body(const std::string& token) const {
    json::Out props = json::Out::object();
    props["AuthMethod"] = "RPS";
    props["RpsTicket"] = token;
    props["SiteName"] = endpoints_.user_auth_host;
    json::Out body = json::Out::object();
    body["Properties"] = std::move(props);
    // A name for the party the token is meant for, not an address this code connects to.
    body["RelyingParty"] = "http://" + endpoints_.auth_domain;
    body["TokenType"] = "JWT";
    return json::dump_compact(body);
}

std::string MinecraftAuthorizationFlow::xsts_body(const std::string& user_token) const {
    json::Out props = json::Out::object();
    props["SandboxId"] = "RETAIL";
    // The field is a list even though one user token is sent.
    props["UserTokens"] = json::Out::array({user_token});
    json::Out body = json::Out::object();
    body["Properties"] = std::move(props);
    body["RelyingParty"] = "rp://" + endpoints_.services_host + "/";
    body["TokenType"] = "JWT";
    return json::dump_compact(body);
}

namespace {
const http::Headers JSON_HEADERS = {{"Content-Type", "application/json"}};
}

// Returns the user token and the user hash, in that order. The hash is needed again in the last
// step, so it travels beside the token.
shared::Result<std::pair<std::string, std::string>> MinecraftAuthorizationFlow::xbox_token(
    const std::string& microsoft_access_token, std::stop_token stop) const {
    auto sent =
        client_.send(http::Request::post(endpoints_.user_auth_base + "/user/authenticate",
                                         user_auth_body(microsoft_access_token), JSON_HEADERS),
                     stop);
    if (!sent) return shared::fail(request_error(std::move(sent).error()));
    if (auto s = sent->error_for_status(); !s)
        return shared::fail(request_error(std::move(s).error()));
    XboxLiveAuthenticationResponse reply = TRY(read_reply<XboxLiveAuthenticationResponse>(*sent));
    auto xui = reply.display_claims.find("xui");
    // The empty list is tested here because front() on it below would be undefined.
    if (xui == reply.display_claims.end() || xui->second.empty())
        return shared::fail(kind_error(Kind::MissingClaims));
    auto uhs = xui->second.front().find("uhs");
    if (uhs == xui->second.front().end()) return shared::fail(kind_error(Kind::MissingClaims));
    // The hash is copied out, as `uhs` points into `reply`, which ends with this call.
    return std::pair{std::move(reply.token), uhs->second};
}

shared::Result<XboxLiveAuthenticationResponse> MinecraftAuthorizationFlow::xbox_security_token(
    const std::string& user_token, std::stop_token stop) const {
    auto sent = client_.send(http::Request::post(endpoints_.xsts_base + "/xsts/authorize",
                                                 xsts_body(user_token), JSON_HEADERS),
                             stop);
    if (!sent) return shared::fail(request_error(std::move(sent).error()));
    // Handled before the general status check, which would turn a 401 into a plain Request error
    // and lose the account reason in its body.
    if (sent->status == 401) {
        auto e = json::from_str<XboxLiveAuthenticationResponseError>(sent->body);
        if (!e) return shared::fail(kind_error(Kind::MissingClaims));
        if (e->xerr == XERR_ADD_TO_FAMILY) return shared::fail(kind_error(Kind::AddToFamily));
        if (e->xerr == XERR_NO_XBOX) return shared::fail(kind_error(Kind::NoXbox));
        // A code other than the two known ones ends in the same kind as an unreadable 401 body.
        return shared::fail(kind_error(Kind::MissingClaims));
    }
    if (auto s = sent->error_for_status(); !s)
        return shared::fail(request_error(std::move(s).error()));
    return read_reply<XboxLiveAuthenticationResponse>(*sent);
}

shared::Result<MinecraftAuthenticationResponse>
MinecraftAuthorizationFlow::exchange_microsoft_token(std::string microsoft_access_token,
                                                     std::stop_token stop) const {
    auto [user_token, user_hash] = TRY(xbox_token(microsoft_access_token, stop));
    XboxLiveAuthenticationResponse xsts = TRY(xbox_security_token(user_token, stop));
    json::Out body = json::Out::object();
    // Pairs the hash from the first reply with the token from the second: hash "H" and token "T"
    // give "XBL3.0 x=H;T". The user token itself is not sent here.
    body["identityToken"] = fmt::format("XBL3.0 x={};{}", user_hash, xsts.token);
    auto sent = client_.send(
        http::Request::post(endpoints_.services_base + "/authentication/login_with_xbox",
                            json::dump_compact(body), JSON_HEADERS),
        stop);
    if (!sent) return shared::fail(request_error(std::move(sent).error()));
    if (auto s = sent->error_for_status(); !s)
        return shared::fail(request_error(std::move(s).error()));
    return read_reply<MinecraftAuthenticationResponse>(*sent);
}

}  // namespace launcher::auth::minecraft_msa_auth
