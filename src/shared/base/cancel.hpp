// The one cancellable pause.
//
// Work is stopped through its std::stop_token and ends with shared::cancelled()
// (tested with shared::is_cancelled, both in error.hpp). A long wait (a poll
// interval, a back-off) is this pause, never a bare sleep, so a stop request ends
// it at once. This header pulls in nothing but the standard library, so any module
// can use it without the runtime.
#pragma once

#include <chrono>
#include <stop_token>

namespace shared {

// Waits `d`, or less when `stop` is requested first. True when the whole pause
// passed, false when a stop request ended it (or had already been made).
bool sleep_for(const std::stop_token& stop, std::chrono::steady_clock::duration d);

}  // namespace shared
