// The handle through which everything else reaches the window: repaint requests
// and window commands, both safe from any thread.
//
// Frames are drawn only on demand, so work that changes what the window shows
// (a finished task, progress, a window command) asks for a frame here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "launcher/ui/viewport.hpp"

namespace launcher::app {

class GuiContext {
  public:
    // Asks for a new frame soon. Safe from any thread, also after the window is gone.
    void request_repaint();
    // Asks for a frame no later than `delay` from now (the earliest such request
    // wins). The shell waits for input only until then.
    void request_repaint_after(std::chrono::steady_clock::duration delay);
    // When the next frame is due without input, if a delayed repaint is pending.
    std::optional<std::chrono::steady_clock::time_point> repaint_deadline() const;
    // The shell's side, before each frame: a deadline that has come is served by it.
    void frame_started(std::chrono::steady_clock::time_point now);
    // Queues a window command for the GUI thread and asks for a frame to apply it.
    void send_command(ViewportCommand command);

    // How many repaints were asked for so far.
    std::uint64_t repaint_requests() const { return repaints_.load(); }

    // The shell's side. `waker` wakes the frame loop (glfwPostEmptyEvent); it is
    // called under a lock, so clearing it before the window system goes away is safe.
    void set_waker(std::function<void()> waker);
    std::vector<ViewportCommand> take_commands();

    // The window's outer rectangle as the shell last saw it; unknown headless.
    std::optional<Rect> outer_rect() const;
    void set_outer_rect(std::optional<Rect> rect);

    // The GUI zoom factor; a change asks for a repaint.
    float zoom() const;
    void set_zoom(float zoom);

  private:
    mutable std::mutex mutex_;
    std::function<void()> waker_;
    std::vector<ViewportCommand> commands_;
    std::optional<Rect> outer_rect_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    float zoom_ = 1.0f;
    std::atomic<std::uint64_t> repaints_{0};
};

using GuiHandle = std::shared_ptr<GuiContext>;

}  // namespace launcher::app
