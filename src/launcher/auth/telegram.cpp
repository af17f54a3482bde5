/*
 * Signs a player in through a Telegram bot, with an HTTP login service in between. The service
 * names the bot and issues a start code with an intermediate token; the code goes into a link for
 * the player, while the token is used to poll until the service answers with an access token. That
 * access token later fetches the profile.
 */
#include "launcher/auth/telegram.hpp"

#include <thread>

#include "launcher/auth/auth_flow.hpp"
#include "launcher/lang.hpp"
#include "shared/base/json.hpp"
#include "shared/build_constants.hpp"

namespace launcher::auth::telegram {

namespace http = shared::http;
namespace json = shared::json;

namespace {

// The body is read whatever the status: only a body that is not the record fails.
http::ClientSettings with_limit(std::chrono::milliseconds limit) {
    http::ClientSettings s;
    s.timeout = limit;
    return s;
}

template <class T>
shared::Result<T> read_body(const http::Response& r) {
    return json::from_str<T>(r.body);
}

}  // namespace

// Empty options are filled in before the clients are built. Polling has a client of its own
// because a timeout is fixed per client, and the poll's limit is set separately from that of
// ordinary requests.
shared::Result<TGAuthProvider> TGAuthProvider::create(std::string auth_base_url,
                                                      TGOptions options) {
    if (options.link_host.empty()) options.link_host = shared::build_constants::TELEGRAM_LINK_HOST;
    if (!options.opener) options.opener = web::system_opener();
    if (!options.sleeper) options.sleeper = web::system_sleeper();
    http::Client client = TRY(http::Client::build(with_limit(options.request_timeout)));
    http::Client poll = TRY(http::Client::build(with_limit(options.poll_timeout)));
    return TGAuthProvider(std::move(auth_base_url), std::move(options), std::move(client),
                          std::move(poll));
}

shared::Result<std::string> TGAuthProvider::get_bot_name(std::stop_token stop) const {
    http::Response r = TRY(client_.get(auth_base_url_ + "/info", {}, stop));
    BotInfo info = TRY(read_body<BotInfo>(r));
    return std::move(info.bot_username);
}

shared::Result<AuthStep> TGAuthProvider::authenticate(auth_flow::AuthMessageProvider& messages,
                                                      std::stop_token stop) {
    std::string bot = TRY(get_bot_name(stop));
    http::Response started =
        TRY(client_.send(http::Request::post(auth_base_url_ + "/login/start", ""), stop));
    LoginStartResponse start = TRY(read_body<LoginStartResponse>(started));

    std::string link = "https://" + options_.link_host + "/" + bot + "?start=" + start.code;
    web::open_link(options_.opener, link);
    // The link is also passed to the message provider, so signing in does not depend on the opener
    // alone.
    TRY(messages.set_message(lang::LangMessage::AuthMessage(link)));

    json::Out body = json::Out::object();
    body["intermediate_token"] = start.intermediate_token;
    // There is no attempt limit here: the loop ends with a token, an error or a stop request,
    // which reaches both the poll and the pause.
    for (;;) {
        auto polled = poll_client_.post_json(auth_base_url_ + "/login/poll", body, {}, stop);
        if (!polled) {
            const http::HttpError* e = http::as_http_error(polled.error());
            // Only a timeout means that the player may not have finished yet, so it is retried
            // after a second with the same intermediate token. Other transport errors end the
            // sign-in.
            if (e == nullptr || !e->is_timeout()) return shared::fail(std::move(polled).error());
            TRY(options_.sleeper(std::chrono::seconds(1), stop));
            continue;
        }
        // Checked before parsing, so an error status is reported as such and not as a malformed
        // body.
        TRY(polled->error_for_status());
        json::Value reply = TRY(json::parse(polled->body));
        if (!reply.object()) return shared::fail(json::invalid_type(reply, "a map"));
        const json::Value* user = reply.find("user");
        const json::Value* token = user != nullptr ? user->find("access_token") : nullptr;
        // A missing user, a missing token and a token that is not a string all end in this same
        // error.
        if (token == nullptr || token->string() == nullptr)
            return shared::fail("The login service's reply holds no access token");
        return AuthStep::tokens(AuthResultData{*token->string(), std::nullopt});
    }
}

// The tokens made above carry no second value to renew them with, so the argument is ignored and
// the caller is sent back to signing in.
shared::Result<AuthStep> TGAuthProvider::refresh(std::string, std::stop_token) {
    return AuthStep::needs_authentication();
}

shared::Result<AuthStep> TGAuthProvider::get_user_info(std::string_view access_token,
                                                       std::stop_token stop) {
    http::Response r =
        TRY(client_.get(auth_base_url_ + "/login/profile",
                        {{"Authorization", "Bearer " + std::string(access_token)}}, stop));
    // Unlike the bot name and login start replies, a profile is decoded only after its status has
    // been accepted.
    TRY(r.error_for_status());
    UserInfo info = TRY(r.json_as<UserInfo>());
    return AuthStep::user_info(std::move(info));
}

}  // namespace launcher::auth::telegram
