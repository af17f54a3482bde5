// How many transfers the downloader runs at once, and how that number adapts to
// the outcomes of the last few seconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace shared::adaptive_download {

using Clock = std::chrono::steady_clock;
using u128 = unsigned __int128;

inline constexpr std::size_t START_CONCURRENCY = 4;
inline constexpr std::size_t MAX_CONCURRENCY = 50;
inline constexpr unsigned EVALUATE_EVERY = 5;
inline constexpr Clock::duration WINDOW_LENGTH = std::chrono::seconds(2);

// The completions of the last window length (2 seconds).
class SlidingWindow {
  public:
    using Now = std::function<Clock::time_point()>;
    explicit SlidingWindow(Now now = Clock::now, Clock::duration length = WINDOW_LENGTH);

    // Adds one completion and drops those older than the window; gives the success
    // ratio and the mean value of the successes, (1.0, 0.0) for an empty window.
    std::pair<double, double> add_and_calculate(bool success, u128 value);

  private:
    struct Completion {
        Clock::time_point at;
        u128 value;
        bool success;
    };
    Now now_;
    Clock::duration length_;
    std::deque<Completion> completions_;
    std::uint64_t total_ = 0;
    std::uint64_t successes_ = 0;
    u128 sum_ = 0;
};

// The adaptation of the permitted number of parallel transfers, judged at every
// fifth completion by that completion's outcome.
class ConcurrencyControl {
  public:
    enum class Verdict { Unchanged, Changed, Warned, GiveUp };

    const std::atomic<std::size_t>& concurrency() const { return concurrency_; }
    std::size_t timeouts_at_min() const { return timeouts_at_min_; }

    // One completion with the window's ratio and mean after adding it.
    Verdict on_completion(bool success, double ratio, double mean);

  private:
    std::atomic<std::size_t> concurrency_{START_CONCURRENCY};
    unsigned countdown_ = EVALUATE_EVERY;
    std::size_t timeouts_at_min_ = 0;
};

}  // namespace shared::adaptive_download
