// Long network and disk work run beside the GUI thread.
//
// Work starts with `BackgroundTask<T>::with_callback`, whose callback asks for a repaint or
// finishes a progress bar; the panels go through `panel::start_task` and `panel::poll`
// (panel.hpp). The starter keeps the handle in an optional field (absent = idle); once per
// frame it asks `has_result`, and when that is true it moves the handle out of its field and
// calls `take_result`. The outcome lands in a slot shared by the handle and the running task,
// guarded by a mutex:
//
//   empty      until the task ends or is cancelled, and again after take_result;
//   Finished   the operation returned its value (which may itself be an error);
//   Cancelled  cancel() was called or the handle was dropped. A value arriving later is discarded.
//
// When the outcome is stored the task calls the starter's callback once, still holding the slot's
// lock, so the callback must not touch its own task (repaint requests and progress bars only).
//
// Cancellation is cooperative: the operation receives a std::stop_token and stops at its next
// check or cancellable wait. Work it has already done stays done. An operation that throws gives
// `background_task_failed()` when T can hold an error, and ends as Cancelled otherwise.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/post.hpp>

#include "shared/base/error.hpp"

namespace launcher::app {

template <class T>
class BackgroundTaskResult {
  public:
    struct Finished {
        T value;
    };
    struct Cancelled {};

    BackgroundTaskResult(Finished f) : outcome_(std::move(f)) {}  // NOLINT: implicit on purpose
    BackgroundTaskResult(Cancelled c) : outcome_(c) {}            // NOLINT: implicit on purpose

    bool is_finished() const { return std::holds_alternative<Finished>(outcome_); }
    bool is_cancelled() const { return std::holds_alternative<Cancelled>(outcome_); }
    // The operation's value; nullptr when the task was cancelled.
    T* finished() {
        auto* f = std::get_if<Finished>(&outcome_);
        return f ? &f->value : nullptr;
    }
    const T* finished() const {
        auto* f = std::get_if<Finished>(&outcome_);
        return f ? &f->value : nullptr;
    }

  private:
    std::variant<Finished, Cancelled> outcome_;
};

namespace background_task_detail {

// take_result on an empty slot is a bug in the caller, not a failure of the environment: it stops
// the process at once with a fixed message (std::abort, no static destructors under live threads).
[[noreturn]] void take_result_on_empty_slot();

template <class T>
struct Slot {
    std::mutex mutex;
    std::optional<BackgroundTaskResult<T>> content;
};

template <class T, class Op>
std::optional<T> run_operation(Op& op, std::stop_token token) noexcept {
    try {
        return std::optional<T>(std::in_place, op(std::move(token)));
    } catch (const std::exception& e) {
        spdlog::error("Background task failed: {}", e.what());
    } catch (...) {
        spdlog::error("Background task failed");
    }
    if constexpr (std::is_constructible_v<T, std::unexpected<shared::Error>>) {
        return std::optional<T>(std::in_place, shared::fail(shared::background_task_failed()));
    } else {
        return std::nullopt;
    }
}

}  // namespace background_task_detail

template <class T>
class BackgroundTask {
  public:
    using Result = BackgroundTaskResult<T>;

    // Starts `operation` (a callable taking a std::stop_token and returning T) on `runtime` (an
    // asio execution context or executor) at once; never blocks. `callback` (no arguments, may run
    // on another thread) is called exactly once, after the outcome is stored.
    template <class Runtime, class Op, class Callback>
    static BackgroundTask with_callback(Op operation, Runtime& runtime, Callback callback) {
        static_assert(std::is_convertible_v<std::invoke_result_t<Op&, std::stop_token>, T>,
                      "the operation must give the task's value type");
        auto slot = std::make_shared<Slot>();
        std::stop_source stop;
        // The task is detached: nobody waits for it. It holds the slot until it ends.
        boost::asio::post(runtime, [slot, token = stop.get_token(), op = std::move(operation),
                                    cb = std::move(callback)]() mutable {
            std::optional<T> value;
            // Work cancelled before it started is not started at all.
            if (!token.stop_requested()) {
                value = background_task_detail::run_operation<T>(op, token);
            }
            std::lock_guard lock(slot->mutex);
            // Every cancellation of the token stores Cancelled first, so a value arriving with
            // or after it is discarded here: Cancelled is never replaced.
            bool cancelled = token.stop_requested() || !value ||
                             (slot->content && slot->content->is_cancelled());
            if (cancelled) {
                value.reset();
                slot->content.emplace(typename Result::Cancelled{});
            } else {
                slot->content.emplace(typename Result::Finished{std::move(*value)});
            }
            try {
                cb();
            } catch (...) {
                spdlog::error("Background task callback failed");
            }
        });
        return BackgroundTask(std::move(slot), std::move(stop));
    }

    BackgroundTask(BackgroundTask&& other) noexcept = default;
    BackgroundTask& operator=(BackgroundTask&& other) noexcept {
        if (this != &other) {
            cancel();  // replacing a task cancels the old one
            slot_ = std::move(other.slot_);
            stop_ = std::move(other.stop_);
        }
        return *this;
    }
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;
    ~BackgroundTask() { cancel(); }

    // The slot is filled: Finished or Cancelled.
    bool has_result() const {
        if (!slot_) return false;
        std::lock_guard lock(slot_->mutex);
        return slot_->content.has_value();
    }

    // Empties the slot and returns what it held, then drops the handle. Call it only after
    // has_result() returned true; an empty slot here ends the program with "Check has_result
    // before calling take_result".
    Result take_result() && {
        if (!slot_) background_task_detail::take_result_on_empty_slot();
        std::optional<Result> taken;
        {
            std::lock_guard lock(slot_->mutex);
            taken.swap(slot_->content);
        }
        if (!taken) background_task_detail::take_result_on_empty_slot();
        BackgroundTask dropped(std::move(*this));
        return std::move(*taken);
    }

    // Marks the slot Cancelled (discarding a value it held) and cancels the token. From then on
    // has_result() is true and take_result() gives Cancelled.
    void cancel() {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            slot_->content.emplace(typename Result::Cancelled{});
        }
        // Outside the lock: the operation's own stop callbacks run here. The slot already says
        // Cancelled, so the task cannot store a value in between.
        stop_.request_stop();
    }

  private:
    using Slot = background_task_detail::Slot<T>;

    BackgroundTask(std::shared_ptr<Slot> slot, std::stop_source stop)
        : slot_(std::move(slot)), stop_(std::move(stop)) {}

    std::shared_ptr<Slot> slot_;
    std::stop_source stop_{std::nostopstate};
};

}  // namespace launcher::app
