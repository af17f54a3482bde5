// The process-wide pool for blocking work: hashing, file reads and writes.
//
// The pool is made on first use with one thread per logical CPU and lives until the
// process exits. A job that throws, or that the pool drops without running it,
// gives `background_task_failed()`.
//
// A job started from a pool thread runs at once on that thread instead: a pool
// thread that waits for other pool jobs could otherwise leave the pool with no
// thread to run them.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "shared/base/error.hpp"

namespace shared::runtime {

boost::asio::thread_pool& blocking_pool();
// The number of threads of the blocking pool: the logical CPUs, at least 1.
std::size_t blocking_threads();
// True on a thread of the blocking pool.
bool on_blocking_pool();

namespace detail {

template <class R>
struct AsResult {
    using type = Result<R>;
};
template <class T>
struct AsResult<Result<T>> {
    using type = Result<T>;
};

template <class F>
using JobResult = typename AsResult<std::invoke_result_t<F&>>::type;

template <class F>
[[nodiscard]] JobResult<F> invoke_job(F& job) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            job();
            return {};
        } else {
            return job();
        }
    } catch (...) {
        return fail(background_task_failed());
    }
}

// One job with the callback that takes its result; when the pool drops the job
// unrun, the callback still gets an answer.
template <class F, class D>
class Job {
  public:
    Job(F job, D done) : job_(std::move(job)), done_(std::move(done)) {}
    Job(Job&& other) noexcept
        : job_(std::move(other.job_)), done_(std::move(other.done_)), ran_(other.ran_) {
        other.ran_ = true;
    }
    Job& operator=(Job&&) = delete;
    ~Job() {
        if (!ran_) done_(JobResult<F>(fail(background_task_failed())));
    }
    void operator()() {
        ran_ = true;
        done_(invoke_job(job_));
    }

  private:
    F job_;
    D done_;
    bool ran_ = false;
};

}  // namespace detail

// Runs `job` (a callable without arguments giving T, Result<T> or nothing) on the
// blocking pool and hands its result to `done` on the pool thread. `done` is called
// exactly once and must not throw.
template <class F, class D>
void post_blocking(F&& job, D&& done) {
    using Fn = std::decay_t<F>;
    using Dn = std::decay_t<D>;
    detail::Job<Fn, Dn> task(Fn(std::forward<F>(job)), Dn(std::forward<D>(done)));
    if (on_blocking_pool()) {
        task();
        return;
    }
    boost::asio::post(blocking_pool(), std::move(task));
}

// Hands `job` to the blocking pool. The future always gets a value, never an exception.
template <class F>
[[nodiscard]] std::future<detail::JobResult<std::decay_t<F>>> spawn_blocking(F&& job) {
    using R = detail::JobResult<std::decay_t<F>>;
    std::promise<R> promise;
    auto future = promise.get_future();
    post_blocking(std::forward<F>(job),
                  [p = std::move(promise)](R result) mutable { p.set_value(std::move(result)); });
    return future;
}

// Runs `job` on the blocking pool and waits for its result.
template <class F>
[[nodiscard]] detail::JobResult<std::decay_t<F>> run_blocking(F&& job) {
    return spawn_blocking(std::forward<F>(job)).get();
}

}  // namespace shared::runtime
