// The connection-error test: how every part tells a lost connection from other
// failures.
#pragma once

#include "shared/base/error.hpp"

namespace shared::utils {

// True when `e` means the server could not be reached. An error made directly from
// an http::HttpError counts when the client saw a connect failure or status 523;
// any other error counts when its message or causes hold one of a fixed list of
// connection phrases (case-sensitive).
bool is_connect_error(const Error& e);

}  // namespace shared::utils
