// What the online backends share: opening a link that a server sent, and pauses
// that a stop request ends.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "shared/base/error.hpp"

namespace launcher::auth::web {

// Opens a link with the system's default application; tests put a recorder here.
using UrlOpener = std::function<shared::Status(std::string_view url)>;
// Waits `d`, or less when `stop` is requested (then the cancellation error).
using Sleeper = std::function<shared::Status(std::chrono::milliseconds d, std::stop_token stop)>;

UrlOpener system_opener();
Sleeper system_sleeper();

// Hands `url` to `opener` only when it is an http(s) URL. A link that cannot be
// opened is only logged (without the link, which may carry a code): the user can
// still open it by hand.
void open_link(const UrlOpener& opener, std::string_view url);

}  // namespace launcher::auth::web
