/*
 * Plays the Microsoft, Ely.by and Telegram sign-in services on one local HTTP server, so a
 * launcher can go through whole logins without the real ones. The constructor registers the
 * handlers and then starts the server. Each login is a chain: a step looks up the token it is
 * given in a set, makes a new one and stores that in the set the next step reads. The handlers
 * share one State behind a mutex, and its condition variable lets requests be held until release()
 * or stop(). launcher_env() and shell_lines() hand out the URLs that lead a launcher here.
 */
#include "support/demo_signin_services.hpp"

#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "shared/build_constants.hpp"
#include "shared/http/encoding.hpp"

namespace test_support {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Whether a redirect_uri is an http URL of the launcher's own server on this machine,
// as its parsed host says: user info before the host or any other host is refused,
// and the scheme is read without regard to case.
bool loopback_redirect(const std::string& uri) {
    // The handle is owned from the start, so each early return below frees it.
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    // With flags 0 libcurl guesses no scheme, so a bare host and port is refused here instead of
    // being read as http.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, uri.c_str(), 0) != CURLUE_OK) return false;
    // Copies one part of the URL into a string. A part that is absent gives nullopt, which the
    // final check needs in order to tell "no user" from an empty one.
    const auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* raw = nullptr;
        if (curl_url_get(u.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr)
            return std::nullopt;
        std::string out = raw;
        // libcurl allocated this string, so it has to go back through curl_free once copied.
        curl_free(raw);
        return out;
    };
    std::string scheme = part(CURLUPART_SCHEME).value_or("");
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string host = part(CURLUPART_HOST).value_or("");
    return scheme == "http" && !part(CURLUPART_USER) && !part(CURLUPART_PASSWORD) &&
           part(CURLUPART_PORT) && (host == "127.0.0.1" || host == "localhost" || host == "[::1]");
}

// Path prefixes that keep the services apart on the one server. The handlers and launcher_env()
// both build on them, so a prefix changed here moves both sides together.
constexpr const char* MS = "/ms/login";
constexpr const char* XBOX = "/ms/xbox";
constexpr const char* XSTS = "/ms/xsts";
constexpr const char* GAME = "/ms/services";
constexpr const char* ELY = "/elyby/account";
constexpr const char* TG = "/telegram";

// Percent-encodes the bytes outside the unreserved set, one by one. For '/' (0x2F), c >> 4 is 2
// and c & 15 is 15, giving "%2F"; a character of several UTF-8 bytes becomes several such groups.
std::string query_encode(std::string_view s) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned: a negative char would index DIGITS out of range after the
    // shift and is not a valid argument for isalnum.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += DIGITS[c >> 4];
            out += DIGITS[c & 15];
        }
    }
    return out;
}

// A form body; a name given twice makes it unreadable (empty).
std::map<std::string, std::string> form_of(std::string_view body) {
    // Cuts one pair off the front per round. "a=1&b" gives a="1" and b="", because a name without
    // '=' gets an empty value; "a=1&a=2" fails at the second emplace and gives an empty map, so no
    // handler has to choose between two values.
    std::map<std::string, std::string> out;
    while (!body.empty()) {
        const std::size_t amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        // Without a further '&' the rest is set to empty, which ends the loop; amp + 1 would wrap
        // round to 0 there and read the same pair again.
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        const std::string value = eq == std::string_view::npos
                                      ? std::string()
                                      : shared::http::form_decode(pair.substr(eq + 1));
        if (!out.emplace(shared::http::form_decode(pair.substr(0, eq)), value).second) return {};
    }
    return out;
}

// An absent field and an empty one look the same to the caller, which is enough for handlers that
// compare against a fixed value or look up a token.
std::string field(const std::map<std::string, std::string>& form, const std::string& name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
}

// Returns what follows the seven characters of "Bearer ", matched by case, or "" for another
// header. The empty result is refused by the token sets, since each stored token begins with a
// non-empty prefix.
std::string bearer(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : std::string();
}

void reply_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The text goes into the markup as it is, so pass fixed words, as the callers here do, and not
// values from a request.
void reply_page(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content("<!doctype html><title>" + text + "</title><p>" + text + "</p>",
                    "text/html; charset=utf-8");
}

// The string at `path` inside a JSON body (an index where the step is a number), or "".
std::string string_at(const json& v, const std::vector<json>& path) {
    // Walks by pointer, so nothing is copied until the end. For {"Properties", "UserTokens", 0} it
    // enters two objects and then takes the first array element. A missing key, a short array or a
    // wrong type ends in "", as does a body that failed to parse, so callers need no check of
    // their own.
    const json* at = &v;
    for (const json& step : path) {
        if (step.is_string() && at->is_object() && at->contains(step.get<std::string>()))
            at = &(*at)[step.get<std::string>()];
        else if (step.is_number() && at->is_array() && at->size() > step.get<std::size_t>())
            at = &(*at)[step.get<std::size_t>()];
        else
            return {};
    }
    return at->is_string() ? at->get<std::string>() : std::string();
}

// Uses the host and port the client itself connected to, so a link in a reply leads back to this
// server whatever port it listens on.
std::string base_of(const httplib::Request& req) {
    return "http://" + req.get_header_value("Host");
}

}  // namespace

// What the handlers and the public methods share. Handlers run on the server's threads, so
// whatever changes after the start is read and written under the mutex. Token sets hold what has
// been issued and is still accepted; the lifetimes named in replies are only announced, and no
// handler checks a token's age.
struct SignInServices::State {
    SignInSettings settings;
    mutable std::mutex mutex;
    // Notified when stopping or released changes; held Ely.by authorizations and Telegram polls
    // wait on it.
    std::condition_variable changed;
    bool stopping = false;
    bool released = true;
    // One generator serves all requests and is not thread-safe, so token() and shown_code() both
    // need the lock.
    std::mt19937_64 random{std::random_device{}()};
    // Grows with each token() call and keeps spent tokens too, so a test can search output for any
    // of them. Codes shown to the player are not added.
    std::vector<std::string> secrets;
    std::size_t approved_on_page = 0;

    struct DeviceCode {
        std::string user_code;
        Clock::time_point issued;
        bool approved = false;
    };
    std::map<std::string, DeviceCode> device_codes;  // by device code
    // The Microsoft chain in order: an access token buys an Xbox user token, that buys an XSTS
    // token, and that a game token. The refresh set leads back to a new access token.
    std::set<std::string> ms_access, ms_refresh, xbox_user, xsts, game;
    std::string user_hash = "2535405290870132";

    struct ElyCode {
        // Kept from the authorization request, because the exchange must name the same
        // redirect_uri again.
        std::string redirect_uri;
        bool used = false;
    };
    std::map<std::string, ElyCode> ely_codes;
    std::set<std::string> ely_tokens;

    std::map<std::string, Clock::time_point> tg_logins;  // intermediate token -> start
    std::set<std::string> tg_tokens;

    // A fresh random token, noted as a secret; the caller holds the lock.
    std::string token(std::string_view prefix) {
        std::string out = std::string(prefix) + shown_code(32, "0123456789abcdef");
        secrets.push_back(out);
        return out;
    }
    // A code the player is shown (a device's user code, a bot's start code).
    std::string shown_code(int length, std::string_view digits) {
        std::string out;
        // Each character is a random number modulo the alphabet's size. With the 20 letters used
        // for user codes, 45 % 20 = 5 picks 'H'.
        for (int i = 0; i < length; ++i) out += digits[random() % digits.size()];
        return out;
    }
    // A code counts as approved once its page was opened or the set delay has passed, but in both
    // cases only after release. With a delay of 3 seconds, a code issued at second 10 is pending
    // at 12 and approved at 13; with no delay set, only the page approves it.
    bool approved(const DeviceCode& c) const {
        return released &&
               (c.approved || (settings.microsoft_approve_after &&
                               Clock::now() - c.issued >= *settings.microsoft_approve_after));
    }
    // Waits, with the lock held in `lock`, until the sign-ins are released; false when
    // the services stop first.
    bool wait_released(std::unique_lock<std::mutex>& lock) {
        // The wait gives up the mutex, so other requests go on meanwhile and iterators taken
        // before the call may be stale after it. When both flags are set, stopping wins and the
        // result is false.
        changed.wait(lock, [&] { return released || stopping; });
        return !stopping;
    }
};

SignInServices::SignInServices(SignInSettings settings) : state_(std::make_shared<State>()) {
    state_->settings = settings;
    state_->released = !settings.held;
    auto& http = server_.http();
    // Handlers capture this shared pointer by value, so the state lives as long as they do and
    // does not depend on the object that registered them.
    const auto st = state_;
    // A local copy that the handlers capture by value, since they run after the constructor has
    // returned.
    const std::string client_id(shared::build_constants::MS_CLIENT_ID);

    // Microsoft account service: device codes, their verification page, the tokens.
    http.Post(std::string(MS) + "/oauth20_connect.srf",
              [st, client_id](const httplib::Request& req, httplib::Response& res) {
                  const auto form = form_of(req.body);
                  if (field(form, "client_id") != client_id)
                      return reply_json(res, 400, {{"error", "unauthorized_client"}});
                  if (field(form, "response_type") != "device_code" ||
                      field(form, "scope").find("MBI_SSL") == std::string::npos)
                      return reply_json(res, 400, {{"error", "invalid_request"}});
                  std::lock_guard lock(st->mutex);
                  const std::string device = st->token("ms-device-");
                  const std::string user = st->shown_code(8, "BCDFGHJKLMNPQRSTVWXZ");
                  // Stored under the device code, which the launcher polls with, while the page
                  // finds the entry by the user code it holds.
                  st->device_codes[device] = {user, Clock::now(), false};
                  // The interval of 1 asks the client to poll each second, which keeps tests and
                  // the demo quick.
                  reply_json(res, 200,
                             {{"device_code", device},
                              {"user_code", user},
                              {"verification_uri", base_of(req) + MS + "/link"},
                              {"expires_in", 900},
                              {"interval", 1}});
              });
    // Opening the link with the code in "otc" is the approval itself; there is no form to send. A
    // second visit with the same code gets the 400 page and is not counted again.
    http.Get(std::string(MS) + "/link", [st](const httplib::Request& req, httplib::Response& res) {
        const std::string code = req.get_param_value("otc");
        std::lock_guard lock(st->mutex);
        for (auto& [device, c] : st->device_codes)
            if (!code.empty() && c.user_code == code && !c.approved) {
                c.approved = true;
                ++st->approved_on_page;
                return reply_page(res, 200, "Code accepted: you can go back to the launcher");
            }
        reply_page(res, 400, "That code is unknown or was used already");
    });
    // Both grants end in the same new pair of tokens. The branches only decide whether the code or
    // refresh token presented is good, and use it up.
    http.Post(std::string(MS) + "/oauth20_token.srf",
              [st, client_id](const httplib::Request& req, httplib::Response& res) {
                  const auto form = form_of(req.body);
                  if (field(form, "client_id") != client_id)
                      return reply_json(res, 400, {{"error", "unauthorized_client"}});
                  std::lock_guard lock(st->mutex);
                  const std::string grant = field(form, "grant_type");
                  if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
                      auto it = st->device_codes.find(field(form, "device_code"));
                      if (it == st->device_codes.end())
                          return reply_json(res, 400, {{"error", "invalid_grant"}});
                      // The entry stays in place while pending, so the launcher can poll again
                      // with the same device code.
                      if (!st->approved(it->second))
                          return reply_json(res, 400, {{"error", "authorization_pending"}});
                      st->device_codes.erase(it);  // a code gives one login
                  } else if (grant == "refresh_token") {
                      // Erasing is both the test and the use: it returns 0 for an unknown token,
                      // and a known one works once. The client must therefore store the new
                      // refresh token from each reply.
                      if (st->ms_refresh.erase(field(form, "refresh_token")) == 0)
                          return reply_json(res, 400, {{"error", "invalid_grant"}});
                  } else {
                      return reply_json(res, 400, {{"error", "unsupported_grant_type"}});
                  }
                  const std::string access = st->token("ms-access-");
                  const std::string refresh = st->token("ms-refresh-");
                  st->ms_access.insert(access);
                  st->ms_refresh.insert(refresh);
                  reply_json(res, 200,
                             {{"token_type", "bearer"},
                              {"expires_in", 3600},
                              {"scope", field(form, "scope")},
                              {"access_token", access},
                              {"refresh_token", refresh}});
              });

    // Xbox Live, XSTS and the game services: each takes only the token the step before
    // handed out.
    http.Post(std::string(XBOX) + "/user/authenticate", [st](const httplib::Request& req,
                                                             httplib::Response& res) {
        // Parsing without exceptions turns a malformed body into a discarded value; string_at then
        // gives "", which no set contains, and the reply is 401.
        const json body = json::parse(req.body, nullptr, false);
        std::string ticket = string_at(body, {"Properties", "RpsTicket"});
        // The ticket may carry the "d=" mark in front of the access token. "d=ms-access-12ab" is
        // looked up as "ms-access-12ab", and a ticket without the mark is looked up unchanged.
        if (ticket.rfind("d=", 0) == 0) ticket = ticket.substr(2);
        std::lock_guard lock(st->mutex);
        if (!st->ms_access.contains(ticket)) {
            res.status = 401;
            return;
        }
        const std::string t = st->token("xbl-user-");
        st->xbox_user.insert(t);
        // The brace depth matters: "xui" has to come out as an array with one object that holds
        // "uhs". The client needs that hash for the game login further on.
        reply_json(res, 200,
                   {{"Token", t}, {"DisplayClaims", {{"xui", {{{"uhs", st->user_hash}}}}}}});
    });
    http.Post(std::string(XSTS) + "/xsts/authorize", [st](const httplib::Request& req,
                                                          httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        // Only the first entry of UserTokens is looked at.
        const std::string user = string_at(body, {"Properties", "UserTokens", 0});
        std::lock_guard lock(st->mutex);
        if (!st->xbox_user.contains(user)) {
            res.status = 401;
            return;
        }
        const std::string t = st->token("xsts-");
        st->xsts.insert(t);
        reply_json(res, 200,
                   {{"Token", t}, {"DisplayClaims", {{"xui", {{{"uhs", st->user_hash}}}}}}});
    });
    http.Post(std::string(GAME) + "/authentication/login_with_xbox",
              [st](const httplib::Request& req, httplib::Response& res) {
                  const std::string identity =
                      string_at(json::parse(req.body, nullptr, false), {"identityToken"});
                  std::lock_guard lock(st->mutex);
                  // The identity joins the user hash and the XSTS token. With the hash set above,
                  // the prefix "XBL3.0 x=2535405290870132;" is 26 characters long, and what
                  // follows it must be a token from the XSTS step. A wrong hash is refused even if
                  // the token is good.
                  const std::string prefix = "XBL3.0 x=" + st->user_hash + ";";
                  if (identity.rfind(prefix, 0) != 0 ||
                      !st->xsts.contains(identity.substr(prefix.size()))) {
                      res.status = 401;
                      return;
                  }
                  const std::string t = st->token("game-");
                  st->game.insert(t);
                  reply_json(res, 200,
                             {{"username", "8c2a61f1-5a6b-4a3e-9d43-2f0c6b1c9e10"},
                              {"access_token", t},
                              {"token_type", "Bearer"},
                              {"expires_in", 86400}});
              });
    http.Get(std::string(GAME) + "/minecraft/profile",
             [st](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(st->mutex);
                 if (!st->game.contains(bearer(req))) {
                     res.status = 401;
                     return;
                 }
                 reply_json(res, 200,
                            {{"id", "5e1b4c7a9d3f4e2a8b6c0d1e2f3a4b5c"},
                             {"name", MICROSOFT_PLAYER},
                             {"skins", json::array()},
                             {"capes", json::array()}});
             });

    // Ely.by: the authorization page (the player is signed in there and allows the
    // launcher at once), then the code's exchange and the player's profile.
    http.Get(
        std::string(ELY) + "/oauth2/v1", [st](const httplib::Request& req, httplib::Response& res) {
            const std::string redirect = req.get_param_value("redirect_uri");
            if (req.get_param_value("client_id") != ELYBY_CLIENT_ID)
                return reply_page(res, 400, "Unknown client");
            // An empty state is refused, so a launcher that forgets to send one fails here. The
            // redirect is checked before anything is sent to it; bad requests get a page and no
            // redirect.
            if (req.get_param_value("response_type") != "code" ||
                req.get_param_value("state").empty() || !loopback_redirect(redirect))
                return reply_page(res, 400, "Invalid authorization request");
            // A unique_lock, because waiting has to give the mutex up. While sign-ins are held the
            // browser's request stays open here, and stop() ends it with 503.
            std::unique_lock lock(st->mutex);
            if (!st->wait_released(lock)) return reply_page(res, 503, "Stopping");
            const std::string code = st->token("ely-code-");
            st->ely_codes[code] = {redirect, false};
            res.status = 302;
            // The server library has already decoded the state, so it is encoded again to arrive
            // unchanged. The code needs no encoding: it is made of lower-case letters, digits and
            // '-'.
            res.set_header("Location", redirect + "?code=" + code +
                                           "&state=" + query_encode(req.get_param_value("state")));
        });
    http.Post(std::string(ELY) + "/api/oauth2/v1/token", [st](const httplib::Request& req,
                                                              httplib::Response& res) {
        const auto form = form_of(req.body);
        if (field(form, "client_id") != ELYBY_CLIENT_ID ||
            field(form, "client_secret") != ELYBY_CLIENT_SECRET)
            return reply_json(res, 401, {{"error", "invalid_client"}});
        std::lock_guard lock(st->mutex);
        auto it = st->ely_codes.find(field(form, "code"));
        // The end() test has to come before the entry is read. The redirect_uri must equal the one
        // from the authorization exactly, and a code is accepted once.
        if (field(form, "grant_type") != "authorization_code" || it == st->ely_codes.end() ||
            it->second.used || it->second.redirect_uri != field(form, "redirect_uri"))
            return reply_json(res, 400, {{"error", "invalid_request"}});
        // The entry is marked, not erased; a second exchange finds it used and gets the same error
        // as an unknown code.
        it->second.used = true;
        const std::string t = st->token("ely-access-");
        st->ely_tokens.insert(t);
        reply_json(res, 200,
                   {{"access_token", t}, {"token_type", "Bearer"}, {"expires_in", 86400}});
    });
    http.Get(std::string(ELY) + "/api/account/v1/info",
             [st](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(st->mutex);
                 if (!st->ely_tokens.contains(bearer(req))) {
                     res.status = 401;
                     return;
                 }
                 reply_json(res, 200,
                            {{"id", 1},
                             {"uuid", "2f5e7d3c-1b4a-4c6d-8e9f-0a1b2c3d4e5f"},
                             {"username", ELYBY_PLAYER}});
             });
    http.Get(std::string(ELY) + "/oauth2/code/success",
             [](const httplib::Request&, httplib::Response& res) {
                 reply_page(res, 200, "Signed in: you can go back to the launcher");
             });

    // The Telegram-bot login service: a poll is held until the login is confirmed.
    http.Get(std::string(TG) + "/info", [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, 200, {{"bot_username", "vorn_hub_demo_bot"}});
    });
    http.Post(std::string(TG) + "/login/start",
              [st](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(st->mutex);
                  const std::string code = st->shown_code(12, "0123456789abcdef");
                  const std::string intermediate = st->token("tg-intermediate-");
                  // The delay before confirmation counts from this moment, not from the first
                  // poll.
                  st->tg_logins[intermediate] = Clock::now();
                  reply_json(res, 200, {{"code", code}, {"intermediate_token", intermediate}});
              });
    http.Post(std::string(TG) + "/login/poll",
              [st](const httplib::Request& req, httplib::Response& res) {
                  const std::string intermediate =
                      string_at(json::parse(req.body, nullptr, false), {"intermediate_token"});
                  std::unique_lock lock(st->mutex);
                  auto it = st->tg_logins.find(intermediate);
                  if (it == st->tg_logins.end())
                      return reply_json(res, 404, {{"error", "unknown login"}});
                  const auto confirmed = it->second + st->settings.telegram_confirm_after;
                  // The predicate looks at stopping alone, so a release() during the delay does
                  // not shorten it. With a delay of 5 seconds, a poll made 2 seconds after the
                  // start waits 3 more, and one made after 6 seconds passes at once.
                  st->changed.wait_until(lock, confirmed, [&] { return st->stopping; });
                  if (!st->wait_released(lock))
                      return reply_json(res, 503, {{"error", "stopping"}});
                  // Erased by key because the iterator may no longer be valid: both waits gave the
                  // lock up, and another poll for the same login may have removed the entry.
                  // Erasing an absent key does nothing.
                  st->tg_logins.erase(intermediate);
                  const std::string t = st->token("tg-access-");
                  st->tg_tokens.insert(t);
                  reply_json(res, 200, {{"user", {{"access_token", t}}}});
              });
    http.Get(std::string(TG) + "/login/profile",
             [st](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard lock(st->mutex);
                 if (!st->tg_tokens.contains(bearer(req))) {
                     res.status = 401;
                     return;
                 }
                 reply_json(res, 200,
                            {{"uuid", "7a3c9e1f-2b4d-4f6a-8c0e-1d3f5a7b9c2e"},
                             {"username", TELEGRAM_PLAYER}});
             });
    // Started last, so no request can arrive before its handler is registered or while the
    // settings are still being copied.
    server_.start();
}

SignInServices::~SignInServices() {
    stop();
}

// The order matters: the flag is set and the waiters are woken before the server stops, so held
// requests can answer 503 and finish instead of sitting in their waits. The destructor calls this
// again after an explicit stop, which is harmless for the flag and the notification.
void SignInServices::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->changed.notify_all();
    server_.stop();
}

// Lets held sign-ins go on, and device codes be approved from then on. It works one way: nothing
// here sets the flag back.
void SignInServices::release() {
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
    }
    // Notified after the lock is given up, so woken threads do not run straight into a mutex that
    // is still held.
    state_->changed.notify_all();
}

std::string SignInServices::telegram_url() const {
    return server_.url(TG);
}

std::string SignInServices::elyby_base_url() const {
    return server_.url("/elyby/");
}

std::vector<std::pair<std::string, std::string>> SignInServices::launcher_env() const {
    return {{"VORN_TEST_MS_LOGIN_BASE", server_.url(MS)},
            {"VORN_TEST_XBOX_USER_AUTH_BASE", server_.url(XBOX)},
            {"VORN_TEST_XSTS_AUTH_BASE", server_.url(XSTS)},
            {"VORN_TEST_MC_SERVICES_BASE", server_.url(GAME)},
            {"VORN_TEST_ELYBY_ACCOUNT_BASE", server_.url(ELY)},
            {"VORN_TEST_ELYBY_BASE_URL", elyby_base_url()}};
}

// Builds lines for a shell to evaluate. The launcher's variables are exported and so reach
// programs started from that shell; the DEMO_ ones are plain shell variables for the script
// itself.
std::string SignInServices::shell_lines() const {
    // The values are URLs of 127.0.0.1 and fixed names: nothing to quote in them.
    std::string out;
    for (const auto& [name, value] : launcher_env()) out += "export " + name + "='" + value + "'\n";
    out += "DEMO_TELEGRAM_URL='" + telegram_url() + "'\n";
    out += std::string("DEMO_ELYBY_CLIENT_ID='") + ELYBY_CLIENT_ID + "'\n";
    out += std::string("DEMO_ELYBY_CLIENT_SECRET='") + ELYBY_CLIENT_SECRET + "'\n";
    return out;
}

std::size_t SignInServices::approved_on_page() const {
    std::lock_guard lock(state_->mutex);
    return state_->approved_on_page;
}

std::size_t SignInServices::requests(const std::string& path) const {
    return server_.requests(path);
}

// Returns a copy made under the lock, so the caller can go through it while requests add more.
// Tokens issued after the call are not in it.
std::vector<std::string> SignInServices::secrets() const {
    std::lock_guard lock(state_->mutex);
    return state_->secrets;
}

}  // namespace test_support
