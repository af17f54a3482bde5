// Running jobs together, each on a thread of its own, where the first failure stops the rest.
//
// For work that waits on the network or on other jobs: the blocking pool is sized for hashing
// and disk, and a job that spreads its own work over that pool must not hold one of its
// threads. A job is a callable `Result<T>(std::stop_token)`; it stops at its next check of the
// token, which fires when the caller's `stop` fires or another job has failed. Every thread is
// joined before a runner returns, so what the jobs borrow may live on the caller's stack.
//
// The error a runner gives is the first failure in the order the jobs ended (the jobs stopped
// by it end later, with their own cancellation errors); with no failure, the cancellation
// error when the caller's `stop` fired before every job ran to its end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/base/cancel.hpp"
#include "shared/base/error.hpp"

namespace shared::job_runner {

namespace detail {

// The stop every job sees, the caller's stop relayed into it, and the first failure.
class Run {
  public:
    explicit Run(const std::stop_token& caller) : caller_(caller), relay_(caller, Relay{&stop_}) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    std::stop_token token() const { return stop_.get_token(); }
    bool stopped() const { return stop_.stop_requested(); }

    void failed(Error e) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::move(e);
        }
        stop_.request_stop();
    }

    // After every job has ended.
    Status outcome(bool all_ran) {
        if (failure_) return fail(std::move(*failure_));
        if (!all_ran || caller_.stop_requested()) return fail(cancelled());
        return {};
    }

  private:
    struct Relay {
        std::stop_source* stop;
        void operator()() const { stop->request_stop(); }
    };
    std::stop_token caller_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::optional<Error> failure_;
    std::stop_callback<Relay> relay_;  // last: it may fire as soon as it is made
};

template <class Job>
using JobValue = typename std::invoke_result_t<Job&, std::stop_token>::value_type;

}  // namespace detail

// Runs `jobs` at most `limit` at a time (at least one), in their order, and gives their values
// in that order. After a failure or the caller's stop no further job starts.
template <class Job>
[[nodiscard]] Result<std::vector<detail::JobValue<Job>>> run_all(std::vector<Job> jobs,
                                                                 std::size_t limit,
                                                                 std::stop_token stop = {}) {
    using T = detail::JobValue<Job>;
    static_assert(!std::is_void_v<T>, "a job of run_all gives a value");
    detail::Run run(stop);
    std::vector<std::optional<T>> values(jobs.size());
    std::mutex mutex;
    std::size_t next = 0;
    std::size_t done = 0;
    const auto worker = [&] {
        while (true) {
            std::size_t i;
            {
                std::lock_guard lock(mutex);
                if (run.stopped() || next == jobs.size()) return;
                i = next++;
            }
            auto got = jobs[i](run.token());
            if (!got) {
                run.failed(std::move(got).error());
                return;
            }
            std::lock_guard lock(mutex);
            values[i] = std::move(*got);
            ++done;
        }
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t n = std::min(std::max<std::size_t>(limit, 1), jobs.size());
        threads.reserve(n);
        for (std::size_t t = 0; t < n; ++t) threads.emplace_back(worker);
    }
    TRY(run.outcome(done == jobs.size()));
    std::vector<T> out;
    out.reserve(values.size());
    for (auto& v : values) out.push_back(std::move(*v));
    return out;
}

// Runs a fixed few jobs of different kinds at once, each a callable `Status(std::stop_token)`.
template <class... Jobs>
[[nodiscard]] Status run_together(std::stop_token stop, Jobs&&... jobs) {
    detail::Run run(stop);
    const auto start = [&run](auto& job) {
        return std::jthread([&run, &job] {
            if (Status ended = job(run.token()); !ended) run.failed(std::move(ended).error());
        });
    };
    {
        // Joined at the end of this block, before anything they use goes.
        [[maybe_unused]] std::jthread threads[] = {start(jobs)...};
    }
    return run.outcome(true);
}

}  // namespace shared::job_runner
