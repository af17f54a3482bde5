/*
 * Carries repaint requests, window commands and window state between the frame loop and other
 * threads. One mutex guards everything but the atomic repaint counter. A sender changes the state
 * and then calls the waker; the loop in turn reads the deadline, drains the queued commands and
 * publishes the window's rectangle.
 */
#include "launcher/ui/gui_context.hpp"

#include <utility>

#include <fmt/format.h>

namespace launcher::app {

std::string describe(const ViewportCommand& c) {
    using K = ViewportCommand::Kind;
    switch (c.kind) {
        case K::OuterPosition:
            return fmt::format("OuterPosition({}, {})", c.x, c.y);
        case K::InnerSize:
            return fmt::format("InnerSize({}, {})", c.x, c.y);
        case K::Resizable:
            return fmt::format("Resizable({})", c.flag);
        case K::Title:
            return fmt::format("Title({})", c.text);
        case K::Visible:
            return fmt::format("Visible({})", c.flag);
        case K::Focus:
            return "Focus";
        case K::Close:
            return "Close";
    }
    return "?";
}

void GuiContext::request_repaint() {
    repaints_.fetch_add(1);
    std::lock_guard lock(mutex_);
    // Runs with the mutex held, so the waker must not call back into a method that takes it: the
    // mutex is not recursive.
    if (waker_) waker_();
}

void GuiContext::request_repaint_after(std::chrono::steady_clock::duration delay) {
    const auto due = std::chrono::steady_clock::now() + delay;
    std::lock_guard lock(mutex_);
    // With a frame already due in 5 ms, a request for 20 ms changes nothing and wakes nobody.
    if (deadline_ && *deadline_ <= due) return;
    deadline_ = due;
    // The loop may be asleep without a time limit: wake it to take the deadline.
    if (waker_) waker_();
}

std::optional<std::chrono::steady_clock::time_point> GuiContext::repaint_deadline() const {
    std::lock_guard lock(mutex_);
    return deadline_;
}

void GuiContext::frame_started(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    // A deadline still ahead stays, so a frame drawn early for input does not cancel it.
    if (deadline_ && *deadline_ <= now) deadline_.reset();
}

void GuiContext::send_command(ViewportCommand command) {
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    request_repaint();
}

void GuiContext::set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
}

std::vector<ViewportCommand> GuiContext::take_commands() {
    std::lock_guard lock(mutex_);
    // Leaves an empty queue behind, so each command is handed out once, in the order it was sent.
    return std::exchange(commands_, {});
}

std::optional<Rect> GuiContext::outer_rect() const {
    std::lock_guard lock(mutex_);
    return outer_rect_;
}

void GuiContext::set_outer_rect(std::optional<Rect> rect) {
    std::lock_guard lock(mutex_);
    outer_rect_ = rect;
}

float GuiContext::zoom() const {
    std::lock_guard lock(mutex_);
    return zoom_;
}

void GuiContext::set_zoom(float zoom) {
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // Compared under the same lock as the write, so setting the current zoom again asks for no
        // frame.
        changed = zoom_ != zoom;
        zoom_ = zoom;
    }
    if (changed) request_repaint();
}

}  // namespace launcher::app
