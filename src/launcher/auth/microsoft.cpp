/*
 * Signs a user in with a device code: one request obtains the code, the browser is opened on the
 * verification page, and the token endpoint is polled until the service grants a token, refuses,
 * or time runs out. The Microsoft token then goes through the Xbox exchange, and what callers
 * receive is the game's access token paired with the Microsoft refresh token. Renewal skips the
 * browser and the polling but ends in the same exchange. OAuth answers pass through one reader
 * that turns refusals and unreadable replies into OAuthError, which the polling loop inspects to
 * decide whether to go on.
 */
#include "launcher/auth/microsoft.hpp"

#include <algorithm>
#include <cstdint>

#include "launcher/auth/auth_flow.hpp"
#include "launcher/lang.hpp"
#include "shared/base/json.hpp"
#include "shared/build_constants.hpp"
#include "shared/http/http.hpp"
#include "shared/platform/platform.hpp"

namespace launcher::auth::microsoft {

namespace http = shared::http;
namespace json = shared::json;
namespace msa = minecraft_msa_auth;
using namespace std::chrono_literals;

// The argument is ignored because the enum has a single value; a second one needs a switch here
// and in error_debug.
std::string error_display(AuthError) {
    return "Timeout during authentication";
}
std::string error_debug(AuthError) {
    return "AuthTimeout";
}

std::string error_display(const OAuthError& e) {
    // An empty `error` marks an answer that could not be read, so the reason comes from `detail`,
    // the field that unreadable() fills.
    if (e.error.empty())
        return fmt::format("The Microsoft account service's answer could not be read: {}",
                           e.detail);
    // The optional parts are appended in a fixed order: "Server returned error response: CODE:
    // DESCRIPTION (URI)", each left out when absent.
    std::string out = fmt::format("Server returned error response: {}", e.error);
    if (e.error_description) out += ": " + *e.error_description;
    if (e.error_uri) out += " (" + *e.error_uri + ")";
    return out;
}
std::string error_debug(const OAuthError& e) {
    return fmt::format("{} [OAuthError]", error_display(e));
}

namespace {

// The page address may come under either of two names, so both are optional here and
// authenticate() picks one. `interval` is in seconds.
struct DeviceAuthorizationResponse {
    std::string device_code;
    std::string user_code;
    std::optional<std::string> verification_uri;
    std::optional<std::string> verification_url;
    std::optional<std::uint64_t> interval;
};
shared::Status read_json(const json::Value& v, DeviceAuthorizationResponse& out) {
    // These two values are read and dropped: polling is bounded by DEVICE_CODE_DEADLINE, and the
    // link is built from the plain address and the user code.
    std::optional<json::Value> ignored_expires, ignored_complete;
    return json::Fields("DeviceAuthorizationResponse")
        .required("device_code", out.device_code)
        .required("user_code", out.user_code)
        .optional("verification_uri", out.verification_uri)
        .optional("verification_url", out.verification_url)
        .optional("interval", out.interval)
        .optional("expires_in", ignored_expires)
        .optional("verification_uri_complete", ignored_complete)
        .read(v);
}

struct TokenResponse {
    std::string access_token;
    // Optional, so a reply without one still succeeds; the absence is passed on as nullopt in the
    // result.
    std::optional<std::string> refresh_token;

    static constexpr auto fields = shared::record::table(
        "TokenResponse", shared::record::required("access_token", &TokenResponse::access_token),
        shared::record::optional("refresh_token", &TokenResponse::refresh_token));
};

struct ErrorRecord {
    // The one required field: an error body without it is reported as unreadable, not as a service
    // refusal.
    std::string error;
    std::optional<std::string> error_description, error_uri;

    static constexpr auto fields = shared::record::table(
        "ErrorResponse", shared::record::required("error", &ErrorRecord::error),
        shared::record::optional("error_description", &ErrorRecord::error_description),
        shared::record::optional("error_uri", &ErrorRecord::error_uri));
};

// Leaves `error` empty, which selects the other wording in error_display() and matches none of the
// codes the polling loop waits on, so such an answer ends the sign-in.
shared::Error unreadable(std::string detail) {
    return shared::Error(OAuthError{{}, {}, {}, std::move(detail)});
}

// Only 200 is a success; any other status carries an error record.
template <class T>
shared::Result<T> read_oauth(const http::Response& r) {
    if (r.status != 200) {
        if (r.body.empty())
            return shared::fail(unreadable(fmt::format("status {} with an empty body", r.status)));
        auto e = json::from_str<ErrorRecord>(r.body);
        if (!e)
            return shared::fail(
                unreadable(fmt::format("status {}: {}", r.status, e.error().display())));
        return shared::fail(OAuthError{e->error, e->error_description, e->error_uri, {}});
    }
    // An absent Content-Type is let through and the body decides. When present, it is compared by
    // prefix in lower case, so "Application/JSON; charset=utf-8" passes and "text/html" does not.
    if (auto type = r.header("Content-Type")) {
        std::string lower = *type;
        // The lambda takes unsigned char because tolower is undefined for negative values, which a
        // plain char may hold.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.rfind("application/json", 0) != 0)
            return shared::fail(unreadable("the answer is not JSON"));
    }
    if (r.body.empty()) return shared::fail(unreadable("empty body"));
    auto v = json::from_str<T>(r.body);
    if (!v) return shared::fail(unreadable(v.error().display()));
    return v;
}

const http::Headers FORM_HEADERS = {{"Accept", "application/json"}};

// With `follow` false a redirect comes back as an ordinary reply, which read_oauth() refuses since
// it is not 200; the posted form is not sent on to another address.
http::ClientSettings with_limit(std::chrono::milliseconds limit, bool follow = true) {
    http::ClientSettings s;
    s.follow_redirects = follow;
    s.timeout = limit;
    return s;
}

}  // namespace

// Fills in what the caller left empty, so later code can use each option unchecked; scope() and
// exchange() dereference `xbox` without a test. The default clock is the steady one, so changes to
// the system time do not move the polling deadline.
MicrosoftAuthProvider::MicrosoftAuthProvider(MicrosoftOptions options) : o_(std::move(options)) {
    namespace bc = shared::build_constants;
    if (o_.login_base.empty()) o_.login_base = bc::MS_LOGIN_BASE;
    if (o_.services_base.empty()) o_.services_base = bc::MC_SERVICES_BASE;
    if (o_.client_id.empty()) o_.client_id = bc::MS_CLIENT_ID;
    if (!o_.xbox) o_.xbox = msa::XboxEndpoints::defaults();
    if (!o_.opener) o_.opener = web::system_opener();
    if (!o_.sleeper) o_.sleeper = web::system_sleeper();
    if (!o_.clock) o_.clock = [] { return std::chrono::steady_clock::now(); };
}

// Built from the bare host, without scheme or path: "user.example" gives
// "service::user.example::MBI_SSL". The Xbox user request names the same host as its SiteName.
std::string MicrosoftAuthProvider::scope() const {
    return "service::" + o_.xbox->user_auth_host + "::MBI_SSL";
}

// The last stage of both sign-in and renewal. The Microsoft access token is used up here and
// replaced by the game's; the refresh token takes no part and is handed through as received.
shared::Result<AuthResultData> MicrosoftAuthProvider::exchange(
    std::string ms_access, std::optional<std::string> ms_refresh, std::stop_token stop) const {
    http::Client client = TRY(http::Client::build(with_limit(o_.request_timeout)));
    msa::MinecraftAuthorizationFlow flow(std::move(client), *o_.xbox);
    msa::MinecraftAuthenticationResponse game =
        TRY(flow.exchange_microsoft_token(std::move(ms_access), stop));
    return AuthResultData{std::move(game.access_token), std::move(ms_refresh)};
}

shared::Result<AuthStep> MicrosoftAuthProvider::authenticate(
    auth_flow::AuthMessageProvider& messages, std::stop_token stop) {
    const http::ClientSettings no_redirects = with_limit(o_.request_timeout, false);
    http::Client device_client = TRY(http::Client::build(no_redirects));
    http::Response started = TRY(device_client.post_form(
        o_.login_base + "/oauth20_connect.srf",
        {{"scope", scope()}, {"client_id", o_.client_id}, {"response_type", "device_code"}},
        FORM_HEADERS, stop));
    DeviceAuthorizationResponse device = TRY(read_oauth<DeviceAuthorizationResponse>(started));

    // `verification_uri` wins when both are present; with neither, an empty string goes to the
    // check below.
    std::string uri =
        device.verification_uri ? *device.verification_uri : device.verification_url.value_or("");
    if (!shared::platform::is_web_url(uri))
        return shared::fail(
            "The verification URI of the Microsoft account service is not an http(s) URL");
    // The fragment is cut off and put back at the end, because a query added after "#" would
    // belong to the fragment and not reach the server.
    auto fragment = uri.find('#');
    std::string tail = fragment == std::string::npos ? "" : uri.substr(fragment);
    uri = uri.substr(0, fragment);
    // Picks what joins the code to the address: "/link" gives "/link?otc=CODE", "/link?a=1" gives
    // "/link?a=1&otc=CODE", and "/link?a=1&" needs nothing, shown by '\0'. back() is reached only
    // when a "?" was found, so the string is not empty.
    char sep = uri.find('?') == std::string::npos
                   ? '?'
                   : (uri.back() == '?' || uri.back() == '&' ? '\0' : '&');
    std::string link = uri;
    if (sep != '\0') link += sep;
    // The user code is escaped, as a reserved character in it would otherwise alter the query.
    link += "otc=" + http::url_encode(device.user_code) + tail;

    web::open_link(o_.opener, link);
    // The message carries the same link and the code, so the user can continue by hand if no
    // browser appears.
    TRY(messages.set_message(lang::LangMessage::DeviceAuthMessage(link, device.user_code)));

    http::Client poll_client = TRY(http::Client::build(no_redirects));
    // A wait as long as the whole polling window already ends it at the deadline, so a
    // longer interval asked for by the service is cut to that: nothing is polled sooner
    // than asked, and no larger number is ever turned into milliseconds. An interval
    // of 0 would poll as fast as the service answers: a second at least.
    const std::uint64_t asked =
        std::clamp<std::uint64_t>(device.interval.value_or(5), MIN_POLL_INTERVAL.count(),
                                  static_cast<std::uint64_t>(DEVICE_CODE_DEADLINE.count()));
    std::chrono::milliseconds interval = std::chrono::seconds(asked);
    // Counted from here, after the browser and message steps, so time spent in those does not
    // shorten the polling window.
    const auto deadline = o_.clock() + DEVICE_CODE_DEADLINE;
    TokenResponse tokens;
    for (;;) {
        // Checked before each poll; a pause that runs past the deadline therefore ends in a
        // timeout without another request.
        if (o_.clock() > deadline) return shared::fail(AuthError::AuthTimeout);
        auto sent =
            poll_client.post_form(o_.login_base + "/oauth20_token.srf",
                                  {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                   {"device_code", device.device_code},
                                   {"client_id", o_.client_id}},
                                  FORM_HEADERS, stop);
        if (!sent) {
            // Cancellation must leave the loop at once; other transport failures count as
            // temporary and are tried again after a longer pause, still within the deadline.
            if (shared::is_cancelled(sent.error())) return shared::fail(std::move(sent).error());
            interval = std::min<std::chrono::milliseconds>(interval * 2, 10s);
            TRY(o_.sleeper(interval, stop));
            continue;
        }
        auto got = read_oauth<TokenResponse>(*sent);
        if (got) {
            tokens = std::move(*got);
            break;
        }
        const OAuthError* oe = got.error().get_if<OAuthError>();
        // The user has not finished yet: the branch is empty on purpose, falling through to the
        // pause below with the interval unchanged.
        if (oe != nullptr && oe->error == "authorization_pending") {
        } else if (oe != nullptr && oe->error == "slow_down") {
            // The increase stays for the rest of the loop: starting at 5 s, two such answers give
            // 10 s and then 15 s.
            interval += 5s;
        } else if (oe != nullptr && oe->error == "expired_token") {
            // The service's own expiry is reported like the local deadline, so callers handle one
            // timeout error.
            return shared::fail(AuthError::AuthTimeout);
        } else {
            // Whatever remains is final, including a refusal by the user and an unreadable answer.
            return shared::fail(std::move(got).error());
        }
        // Reached after a pending or slow_down answer. A failure from the sleeper ends the sign-in
        // through TRY.
        TRY(o_.sleeper(interval, stop));
    }
    messages.clear();
    AuthResultData data =
        TRY(exchange(std::move(tokens.access_token), std::move(tokens.refresh_token), stop));
    return AuthStep::tokens(std::move(data));
}

// One request in place of the polling loop, so an error answer is final here. The refresh token in
// the result is the one from this reply, not the argument.
shared::Result<AuthStep> MicrosoftAuthProvider::refresh(std::string refresh_token,
                                                        std::stop_token stop) {
    http::Client client = TRY(http::Client::build(with_limit(o_.request_timeout, false)));
    http::Response r = TRY(client.post_form(o_.login_base + "/oauth20_token.srf",
                                            {{"grant_type", "refresh_token"},
                                             {"refresh_token", refresh_token},
                                             {"scope", scope()},
                                             {"client_id", o_.client_id}},
                                            FORM_HEADERS, stop));
    TokenResponse tokens = TRY(read_oauth<TokenResponse>(r));
    AuthResultData data =
        TRY(exchange(std::move(tokens.access_token), std::move(tokens.refresh_token), stop));
    return AuthStep::tokens(std::move(data));
}

// Expects the game access token that exchange() produced, not the Microsoft one.
shared::Result<AuthStep> MicrosoftAuthProvider::get_user_info(std::string_view access_token,
                                                              std::stop_token stop) {
    http::Client client = TRY(http::Client::build(with_limit(o_.request_timeout)));
    http::Response r =
        TRY(client.get(o_.services_base + "/minecraft/profile",
                       {{"Authorization", "Bearer " + std::string(access_token)}}, stop));
    // The status is tested before parsing, so a refused token is reported as an HTTP error and not
    // as a malformed profile.
    TRY(r.error_for_status());
    MinecraftProfileResponse p = TRY(r.json_as<MinecraftProfileResponse>());
    return AuthStep::user_info(UserInfo{std::move(p.id), std::move(p.name)});
}

}  // namespace launcher::auth::microsoft
