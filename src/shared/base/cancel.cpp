#include "shared/base/cancel.hpp"

#include <condition_variable>
#include <mutex>

namespace shared {

bool sleep_for(const std::stop_token& stop, std::chrono::steady_clock::duration d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv: only the stop request or the time ends the wait.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace shared
