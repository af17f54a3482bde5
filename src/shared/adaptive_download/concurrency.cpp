/*
 * Measures the recent success rate of transfers and turns it into a step up or down in how many
 * run in parallel. SlidingWindow keeps the completions of the last window length with running
 * totals; its ratio and mean go into ConcurrencyControl::on_completion, which judges one call in
 * five. The resulting number sits in an atomic that other code can read through concurrency().
 */
#include "shared/adaptive_download/concurrency.hpp"

#include <algorithm>

#include "shared/logs.hpp"

namespace shared::adaptive_download {

namespace {

const std::shared_ptr<spdlog::logger>& concurrency_log() {
    static const auto l = logs::get("shared::adaptive_download");
    return l;
}

}  // namespace

SlidingWindow::SlidingWindow(Now now, Clock::duration length)
    : now_(std::move(now)), length_(length) {}

std::pair<double, double> SlidingWindow::add_and_calculate(bool success, u128 value) {
    completions_.push_back({now_(), value, success});
    ++total_;
    if (success) {
        ++successes_;
        sum_ += value;
    }
    Clock::time_point now = now_();
    // Completions are stored in order of arrival, so the first one young enough ends the search.
    // An age of exactly the window length stays in, and a clock reading before the stored time
    // counts as age zero.
    while (!completions_.empty()) {
        const Completion& oldest = completions_.front();
        Clock::duration age = std::max(Clock::duration::zero(), now - oldest.at);
        if (age <= length_) break;
        --total_;
        if (oldest.success) {
            --successes_;
            sum_ -= oldest.value;
        }
        completions_.pop_front();
    }
    if (total_ == 0) return {1.0, 0.0};
    double ratio = static_cast<double>(successes_) / static_cast<double>(total_);
    double mean =
        successes_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(successes_);
    return {ratio, mean};
}

ConcurrencyControl::Verdict ConcurrencyControl::on_completion(bool success, double ratio,
                                                              double mean) {
    // The outcomes of the four calls in between have no direct say; they reach the decision only
    // through the ratio and mean.
    if (--countdown_ != 0) return Verdict::Unchanged;
    countdown_ = EVALUATE_EVERY;
    std::size_t k = concurrency_.load();
    std::size_t next = k;
    Verdict verdict = Verdict::Unchanged;
    if (success) {
        if (ratio > 0.9 && mean < 2000.0) next = std::min(k + 1, MAX_CONCURRENCY);
    } else {
        if (k == 1) {
            ++timeouts_at_min_;
            if (timeouts_at_min_ >= 2) return Verdict::GiveUp;
            concurrency_log()->warn("Timeouts at min concurrency: {}", timeouts_at_min_);
            verdict = Verdict::Warned;
        }
        // Backs off by a quarter, rounded up: 50 drops by 13 to 37, 4 by 1 to 3, and 1 stays at 1.
        next = std::max<std::size_t>(1, k - (k + 3) / 4);
    }
    if (next != k) {
        // Only a drop from 2 arrives here with 1, so each new stay at the minimum starts with a
        // fresh count.
        if (next == 1) timeouts_at_min_ = 0;
        concurrency_.exchange(next);
        concurrency_log()->debug("New concurrency: {}", next);
        verdict = Verdict::Changed;
    }
    return verdict;
}

}  // namespace shared::adaptive_download
