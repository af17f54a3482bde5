// Running a list of tasks a few at a time, one progress step per finished task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/platform/platform.hpp"
#include "shared/progress.hpp"
#include "shared/runtime/runtime.hpp"

namespace shared::task_runner {

// The value type T of a task: a callable `Result<T>(std::stop_token)`.
template <class Task>
using TaskValue = typename std::invoke_result_t<Task&, std::stop_token>::value_type;

// A task that runs `task` and gives `index` beside its value; an error passes unchanged.
template <class Task>
auto create_indexed_task(std::size_t index, Task task) {
    using T = TaskValue<Task>;
    return [index, task = std::move(task)](
               std::stop_token stop) mutable -> Result<std::pair<std::size_t, T>> {
        T value = TRY(task(std::move(stop)));
        return std::pair<std::size_t, T>(index, std::move(value));
    };
}

namespace detail {

template <class T>
struct RunState {
    std::mutex mutex;
    std::condition_variable ended;
    std::vector<Result<std::pair<std::size_t, T>>> results;  // in the order the tasks ended
    std::stop_source stop;
};

}  // namespace detail

// Runs the tasks on the blocking pool, at most `limit` at a time, and waits for them.
// Calls `set_length` with the number of tasks, `inc(1)` per task that succeeded and
// `finish` once at the end. Gives the values in the order of the tasks, or the first
// error unchanged: then the running tasks are asked to stop (and awaited, so nothing
// they borrowed goes away under them) and the rest never start. When `stop` fires,
// no further task starts and, unless a task failed, the run gives the cancellation error.
//
// Called on a blocking-pool thread, the tasks run one after another on that thread.
template <class Task>
[[nodiscard]] Result<std::vector<TaskValue<Task>>> run_tasks_with_progress(
    const progress::CounterHandle& bar, std::vector<Task> tasks, std::size_t limit,
    std::stop_token stop = {}) {
    using T = TaskValue<Task>;
    static_assert(!std::is_void_v<T>, "a task must give a value");
    const std::size_t n = tasks.size();
    if (limit == 0) limit = 1;
    bar->set_length(n);
    std::vector<std::optional<T>> values(n);
    std::optional<Error> error;

    if (runtime::on_blocking_pool()) {
        for (std::size_t i = 0; i < n && !error; ++i) {
            if (stop.stop_requested()) {
                error = cancelled();
                break;
            }
            auto r = create_indexed_task(i, std::move(tasks[i]))(stop);
            if (!r) {
                error = std::move(r).error();
                break;
            }
            bar->inc(1);
            values[i] = std::move(r->second);
        }
    } else {
        auto state = std::make_shared<detail::RunState<T>>();
        std::stop_callback forward_stop(stop, [state] { state->stop.request_stop(); });
        std::size_t next = 0;
        std::size_t running = 0;
        auto start_next = [&] {
            const std::size_t index = next++;
            ++running;
            runtime::post_blocking(
                [task = create_indexed_task(index, std::move(tasks[index])),
                 token = state->stop.get_token()]() mutable { return task(token); },
                [state](Result<std::pair<std::size_t, T>> r) {
                    {
                        std::lock_guard lock(state->mutex);
                        state->results.push_back(std::move(r));
                    }
                    state->ended.notify_one();
                });
        };

        while (next < n && running < limit && !state->stop.stop_requested()) start_next();
        while (running > 0) {
            std::vector<Result<std::pair<std::size_t, T>>> ended;
            {
                std::unique_lock lock(state->mutex);
                state->ended.wait(lock, [&] { return !state->results.empty(); });
                ended.swap(state->results);
            }
            for (auto& r : ended) {
                --running;
                if (error) continue;  // after a failure, what the others give is dropped
                if (!r) {
                    error = std::move(r).error();
                    state->stop.request_stop();
                    continue;
                }
                bar->inc(1);
                values[r->first] = std::move(r->second);
                if (next < n && !state->stop.stop_requested()) start_next();
            }
        }
        if (!error && next < n) error = cancelled();
    }

    bar->finish();
    if (error) return fail(std::move(*error));
    std::vector<T> out;
    out.reserve(n);
    for (auto& v : values) out.push_back(std::move(*v));
    return out;
}

// The same with the limit of one task per logical CPU, read once per run.
template <class Task>
[[nodiscard]] Result<std::vector<TaskValue<Task>>> run_tasks_with_progress(
    const progress::CounterHandle& bar, std::vector<Task> tasks, std::stop_token stop = {}) {
    return run_tasks_with_progress(bar, std::move(tasks), platform::logical_cpus(),
                                   std::move(stop));
}

}  // namespace shared::task_runner
