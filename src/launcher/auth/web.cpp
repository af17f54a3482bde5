/*
 * Supplies the real opener and pause used by the sign-in backends, and the URL check that a
 * server's link must pass before an opener sees it.
 */
#include "launcher/auth/web.hpp"

#include "shared/base/cancel.hpp"
#include "shared/logs.hpp"
#include "shared/platform/platform.hpp"

namespace launcher::auth::web {

UrlOpener system_opener() {
    return [](std::string_view url) { return shared::platform::open_url(url); };
}

Sleeper system_sleeper() {
    return [](std::chrono::milliseconds d, std::stop_token stop) -> shared::Status {
        // sleep_for gives false when the stop request ended the pause early; the caller then gets
        // the cancellation error, not a success.
        if (!shared::sleep_for(stop, d)) return shared::fail(shared::cancelled());
        return {};
    };
}

void open_link(const UrlOpener& opener, std::string_view url) {
    auto log = shared::logs::get("launcher::auth::web");
    if (!shared::platform::is_web_url(url)) {
        log->warn("The sign-in service sent a link that is not an http(s) URL; not opened");
        return;
    }
    if (auto s = opener(url); !s)
        log->warn("Could not open the sign-in link: {}", s.error().display());
}

}  // namespace launcher::auth::web
