/*
 * Reports a take from an empty slot, then aborts.
 */
#include "launcher/ui/background_task.hpp"

#include <cstdio>
#include <cstdlib>

namespace launcher::app::background_task_detail {

void take_result_on_empty_slot() {
    spdlog::critical("Check has_result before calling take_result");
    std::fputs("Check has_result before calling take_result\n", stderr);
    // std::abort need not flush open streams, so this comes first.
    std::fflush(stderr);
    std::abort();
}

}  // namespace launcher::app::background_task_detail
