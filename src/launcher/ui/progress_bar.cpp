/*
 * Collects progress from background work and turns it into throttled repaint requests and a drawn
 * bar. Writers change the state under one mutex, and changed amounts then pass through a throttle
 * with its own mutex. Locks are taken in the order state, throttle, GUI context. Drawing works on
 * a copy of the state.
 */
#include "launcher/ui/progress_bar.hpp"

#include <fmt/format.h>

#include "launcher/ui/widgets.hpp"

namespace launcher::app::progress_bar {

std::string progress_text(const ProgressBarState& s) {
    if (s.unit) {
        const float divisor = static_cast<float>(s.unit->divisor);
        return fmt::format("{:.2f} / {:.2f} {}", static_cast<float>(s.progress) / divisor,
                           static_cast<float>(s.length) / divisor, s.unit->name);
    }
    return fmt::format("{} / {}", s.progress, s.length);
}

float fraction(const ProgressBarState& s) {
    // Avoids dividing by zero. The result is not limited to 1 when progress exceeds length.
    if (s.length == 0) return 0.0f;
    return static_cast<float>(s.progress) / static_cast<float>(s.length);
}

GuiProgressBar::GuiProgressBar(GuiHandle gui, Clock clock)
    : gui_(std::move(gui)), clock_(std::move(clock)), last_repaint_(now()) {}

std::chrono::steady_clock::time_point GuiProgressBar::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Asks for no frame itself, so the new text appears with the next frame drawn.
void GuiProgressBar::set_message(lang::LangMessage message) {
    std::lock_guard lock(state_mutex_);
    state_.message = std::move(message);
}

void GuiProgressBar::set_length(std::uint64_t length) {
    std::lock_guard lock(state_mutex_);
    state_.length = length;
    // A new length starts a new count, so amounts added before it are dropped.
    state_.progress = 0;
    update_gui_if_needed();
}

void GuiProgressBar::inc(std::uint64_t delta) {
    std::lock_guard lock(state_mutex_);
    state_.progress += delta;  // unsigned: wraps
    update_gui_if_needed();
}

void GuiProgressBar::finish() {
    std::lock_guard lock(state_mutex_);
    // Skips the throttle, so the final state is not held back.
    if (gui_) gui_->request_repaint();
}

void GuiProgressBar::set_unit(ProgressUnit unit) {
    std::lock_guard lock(state_mutex_);
    state_.unit = std::move(unit);
}

void GuiProgressBar::update_gui_if_needed() {
    const auto current = now();
    std::lock_guard lock(repaint_mutex_);
    const auto elapsed =
        current > last_repaint_
            ? std::chrono::duration_cast<std::chrono::milliseconds>(current - last_repaint_).count()
            : 0;
    if (elapsed > 10) {
        if (gui_) gui_->request_repaint();
        last_repaint_ = current;
    } else if (gui_) {
        // This amount would otherwise wait for the next one: once the throttle's
        // window has passed, one more frame shows it.
        gui_->request_repaint_after(std::chrono::milliseconds(11 - elapsed));
    }
}

ProgressBarState GuiProgressBar::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

void GuiProgressBar::render(lang::Lang lang) const {
    // The copy lets workers go on reporting while the widgets are drawn.
    const ProgressBarState s = state();
    if (s.message) widgets::label(s.message->to_string(lang));
    widgets::progress_bar(fraction(s), progress_text(s));
}

}  // namespace launcher::app::progress_bar
