#include "shared/runtime/runtime.hpp"

#include "shared/platform/platform.hpp"

namespace shared::runtime {

std::size_t blocking_threads() {
    static const std::size_t n = platform::logical_cpus();
    return n;
}

boost::asio::thread_pool& blocking_pool() {
    // Made on first use; a function-local static is safe to reach from any thread.
    static boost::asio::thread_pool pool(blocking_threads());
    return pool;
}

bool on_blocking_pool() {
    return blocking_pool().get_executor().running_in_this_thread();
}

}  // namespace shared::runtime
