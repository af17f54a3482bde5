/*
 * Signs a player in to Ely.by with an OAuth authorization code. The provider opens a local
 * redirect server, sends the browser to the authorization page and waits; each incoming request is
 * checked against the state of this sign-in before its code is traded for an access token. The
 * RedirectContext is filled before the link opens and then read by every request. A refused code
 * leaves the server waiting, while a token or another failure of the exchange ends the wait. No
 * refresh token is kept, so refreshing asks for a new sign-in.
 */
#include "launcher/auth/elyby.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "launcher/auth/auth_flow.hpp"
#include "launcher/lang.hpp"
#include "shared/base/json.hpp"
#include "shared/build_constants.hpp"
#include "shared/http/encoding.hpp"
#include "shared/http/http.hpp"
#include "shared/logs.hpp"

namespace launcher::auth::elyby {

namespace http = shared::http;
namespace json = shared::json;

namespace {

std::shared_ptr<spdlog::logger> elyby_log() {
    return shared::logs::get("launcher::auth::elyby");
}

// 32 random bytes as hex: what ties a redirect to the authorization request this
// sign-in made, so that no other page or local process can hand it a code.
shared::Result<std::string> random_state() {
    unsigned char bytes[32];
    // RAND_bytes reports success with 1 alone; on another result the bytes must not be used, so
    // the sign-in stops here.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return shared::fail("No random state could be made for the Ely.by sign-in");
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7", and 32 bytes give 64 characters. Hex digits
        // need no URL encoding, which lets authorization_url append the state as it is.
        out += DIGITS[b >> 4];
        out += DIGITS[b & 15];
    }
    return out;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both texts. Its
// running time does not depend on where they differ, unlike ==.
bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Null stands both for a missing member and for one that is not a string, so callers test once.
// The pointer leads into `v` and must not outlive it.
const std::string* string_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr ? m->string() : nullptr;
}

redirect_server::Reply text_reply(int status, std::string body) {
    return {status, {}, std::move(body)};
}

}  // namespace

// The wording for people; handle_request also sends it as a reply body. Without a default label,
// compilers can warn when a new enumerator lacks a case.
std::string error_display(AuthError e) {
    switch (e) {
        case AuthError::InvalidCode:
            return "Invalid code";
        case AuthError::InvalidTokenType:
            return "Invalid token type";
        case AuthError::MissingAccessToken:
            return "Missing access token";
        case AuthError::RequestError:
            return "Request error";
        case AuthError::AuthTimeout:
            return "Timeout during authentication";
        case AuthError::MissingQueryString:
            return "Missing query string";
    }
    return "Unknown error";
}

std::string error_debug(AuthError e) {
    switch (e) {
        case AuthError::InvalidCode:
            return "InvalidCode";
        case AuthError::InvalidTokenType:
            return "InvalidTokenType";
        case AuthError::MissingAccessToken:
            return "MissingAccessToken";
        case AuthError::RequestError:
            return "RequestError";
        case AuthError::AuthTimeout:
            return "AuthTimeout";
        case AuthError::MissingQueryString:
            return "MissingQueryString";
    }
    return "Unknown";
}

// Takes the text after the '?'. "code=ab%20c&state=9f&x=1" gives the code "ab c" and the state
// "9f", and x is passed over. A missing state is no error here: handle_request turns such a
// request away.
shared::Result<AuthQuery> read_auth_query(std::string_view query) {
    std::optional<std::string> code;
    AuthQuery out;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Without a further '&' the pair was the whole rest, so the query is emptied and the loop
        // ends.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        // Names are decoded before they are compared, so "c%6Fde" counts as code and cannot slip a
        // second one past the duplicate check.
        const std::string name = shared::http::form_decode(pair.substr(0, eq));
        // A name without '=' counts as given with an empty value, so a bare "code" is not reported
        // as missing.
        std::string value = eq == std::string_view::npos
                                ? std::string()
                                : shared::http::form_decode(pair.substr(eq + 1));
        std::optional<std::string>* slot =
            name == "code" ? &code : (name == "state" ? &out.state : nullptr);
        if (slot == nullptr) continue;
        if (*slot) return shared::fail("duplicate field `{}`", name);
        *slot = std::move(value);
    }
    if (!code) return shared::fail("missing field `code`");
    out.code = std::move(*code);
    return out;
}

// The redirect_uri sent here must equal the one in the authorization request, as OAuth requires;
// both come from the same context. Errors of the client are passed on as they are, while a reply
// that lacks what is needed becomes an AuthError.
shared::Result<std::string> exchange_code(const RedirectContext& ctx, std::string_view code,
                                          std::stop_token stop) {
    http::ClientSettings settings;
    settings.timeout = ctx.request_timeout;
    http::Client client = TRY(http::Client::build(settings));
    http::Response r = TRY(client.post_form(ctx.account_base + "/api/oauth2/v1/token",
                                            {{"client_id", ctx.client_id},
                                             {"client_secret", ctx.client_secret},
                                             {"redirect_uri", ctx.redirect_uri},
                                             {"grant_type", "authorization_code"},
                                             {"code", std::string(code)}},
                                            {}, stop));
    // The body is read before the status: a reply that is not JSON is the error.
    json::Value reply = TRY(r.json());
    const std::string* error = string_member(reply, "error");
    // This case is told apart because handle_request lets the user try again after it. Other error
    // replies go on to the member checks below: one without a token_type ends as InvalidTokenType.
    if (r.status != 200 && error != nullptr && *error == "invalid_request")
        return shared::fail(AuthError::InvalidCode);
    const std::string* type = string_member(reply, "token_type");
    if (type == nullptr || *type != "Bearer") return shared::fail(AuthError::InvalidTokenType);
    const std::string* token = string_member(reply, "access_token");
    if (token == nullptr) return shared::fail(AuthError::MissingAccessToken);
    return *token;
}

// Gives a reply for every request, but a result only once a code was tried. With nullopt the wait
// in authenticate goes on, so a browser's stray request for "/favicon.ico" gets a 400 and ends
// nothing.
HandledRequest handle_request(std::string_view target, const RedirectContext& ctx,
                              std::stop_token stop) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) {
        elyby_log()->info("The sign-in redirect server ignored a request without a query");
        return {text_reply(400, error_display(AuthError::MissingQueryString)), std::nullopt};
    }
    auto query = read_auth_query(target.substr(q + 1));
    if (!query) {
        elyby_log()->info("The sign-in redirect server ignored a request: {}",
                          query.error().display());
        return {text_reply(400, query.error().display()), std::nullopt};
    }
    // Checked before the exchange, so a redirect with a foreign state neither sends its code to
    // Ely.by nor ends the sign-in.
    if (!query->state || !same_secret(*query->state, ctx.state)) {
        elyby_log()->warn(
            "The sign-in redirect server ignored a redirect that this sign-in did not ask for");
        return {text_reply(400, "Invalid state"), std::nullopt};
    }

    // The browser's reply waits for this exchange, since its outcome decides between the success
    // page and an error.
    auto token = exchange_code(ctx, query->code, stop);
    if (token) {
        std::string location = ctx.account_base + "/oauth2/code/success?appName=" +
                               std::string(shared::build_constants::PRODUCT_NAME);
        return {{302, {{"Location", std::move(location)}}, ""},
                TokenResult{TokenResult::Token{std::move(*token)}}};
    }
    // Separates the reasons found in Ely.by's reply from errors of the HTTP client, which take the
    // last return. In both cases the browser sees a general text and the real error travels in the
    // result.
    if (const AuthError* e = token.error().get_if<AuthError>()) {
        if (*e == AuthError::InvalidCode) {
            elyby_log()->info("Ely.by refused the sign-in code; waiting for another attempt");
            return {text_reply(400, "Invalid code"), TokenResult{TokenResult::InvalidCode{}}};
        }
        return {text_reply(500, "Internal server error"),
                TokenResult{TokenResult::Failed{shared::Error(*e)}}};
    }
    return {text_reply(500, "Internal server error"),
            TokenResult{TokenResult::Failed{std::move(token).error()}}};
}

ElyByAuthProvider::ElyByAuthProvider(std::string client_id, std::string client_secret,
                                     ElyByOptions options)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      o_(std::move(options)) {
    namespace bc = shared::build_constants;
    // Later code joins paths to these addresses and hands the opener on without testing for empty
    // values, so the gaps are filled once here.
    if (o_.account_base.empty()) o_.account_base = bc::ELYBY_ACCOUNT_BASE;
    if (o_.base_url.empty()) o_.base_url = bc::ELYBY_BASE_URL;
    if (!o_.opener) o_.opener = web::system_opener();
}

// The redirect address and state go in unencoded, so callers must pass text that is fit for a
// query. The ones from authenticate are a localhost address with a port and hex digits.
std::string ElyByAuthProvider::authorization_url(std::string_view redirect_uri,
                                                 std::string_view state) const {
    // The client id comes from an instance's metadata: encoded, it cannot add
    // parameters of its own.
    return o_.account_base + "/oauth2/v1?client_id=" + http::url_encode(client_id_) +
           "&redirect_uri=" + std::string(redirect_uri) +
           "&response_type=code&scope=account_info%20minecraft_server_session&prompt=select_"
           "account&state=" +
           std::string(state);
}

shared::Result<AuthStep> ElyByAuthProvider::authenticate(auth_flow::AuthMessageProvider& messages,
                                                         std::stop_token stop) {
    // Opened first because the port it got is part of the redirect address, and so that it is
    // already listening when the browser comes back.
    redirect_server::RedirectServer server = TRY(redirect_server::RedirectServer::open(o_.limits));
    RedirectContext ctx;
    ctx.client_id = client_id_;
    ctx.client_secret = client_secret_;
    ctx.redirect_uri = fmt::format("http://localhost:{}/", server.port());
    // Made anew for each call, so a late redirect from an earlier attempt does not match.
    ctx.state = TRY(random_state());
    ctx.account_base = o_.account_base;
    ctx.request_timeout = o_.request_timeout;

    const std::string url = authorization_url(ctx.redirect_uri, ctx.state);
    web::open_link(o_.opener, url);
    // The message carries the same link that was just opened, so the user can also follow it by
    // hand.
    TRY(messages.set_message(lang::LangMessage::AuthMessage(url)));
    elyby_log()->info("Waiting for the Ely.by sign-in redirect on port {}", server.port());

    std::optional<TokenResult> outcome;
    const bool finished = TRY(server.serve(
        [&](const redirect_server::IncomingRequest& in, bool& done) {
            HandledRequest h = handle_request(in.target, ctx, stop);
            // A refused code is answered but not recorded, which keeps the server running until
            // another redirect or the timeout. The outcome is set before done, and the reads after
            // the wait rely on that.
            if (h.result && !std::holds_alternative<TokenResult::InvalidCode>(h.result->value)) {
                outcome = std::move(h.result);
                done = true;
            }
            return std::move(h.reply);
        },
        o_.wait_timeout, stop));
    if (!finished) return shared::fail(AuthError::AuthTimeout);
    if (auto* t = std::get_if<TokenResult::Token>(&outcome->value))
        return AuthStep::tokens(AuthResultData{std::move(t->access_token), std::nullopt});
    // InvalidCode was filtered out above, so what is not a Token here is a Failed.
    return shared::fail(std::move(std::get<TokenResult::Failed>(outcome->value).error));
}

// Both arguments are ignored and no request is made: authenticate hands out no refresh token, so
// the way on is a new sign-in.
shared::Result<AuthStep> ElyByAuthProvider::refresh(std::string, std::stop_token) {
    return AuthStep::needs_authentication();
}

shared::Result<AuthStep> ElyByAuthProvider::get_user_info(std::string_view access_token,
                                                          std::stop_token stop) {
    http::ClientSettings settings;
    settings.timeout = o_.request_timeout;
    http::Client client = TRY(http::Client::build(settings));
    http::Response r =
        TRY(client.get(o_.account_base + "/api/account/v1/info",
                       {{"Authorization", "Bearer " + std::string(access_token)}}, stop));
    // Comes before the body is read, so a rejected token surfaces as the status error that the
    // sign-in looks for, not as a parse error. In exchange_code the order is the reverse.
    TRY(r.error_for_status());
    UserInfo info = TRY(r.json_as<UserInfo>());
    return AuthStep::user_info(std::move(info));
}

}  // namespace launcher::auth::elyby
