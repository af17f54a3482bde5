// The native window: GLFW with an OpenGL 3.2 context and Dear ImGui on top.
//
// The frame loop sleeps until something happens (input, a repaint request, a
// window command) and then draws two frames, so that auto-sized windows settle.
// A frame in which ImGui hid a new window to measure it is not shown: the next one,
// drawn at once, shows it in its place. An idle window draws nothing and uses no CPU. GLFW is only
// called from the thread that runs the loop; other threads go through the GuiContext.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include <imgui.h>

#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/viewport.hpp"
#include "shared/base/error.hpp"

namespace launcher::app::window_shell {

// What the shell runs; the hooks it does not ask for keep its defaults.
class ShellApp {
  public:
    virtual ~ShellApp() = default;
    // Once per frame, between ImGui's NewFrame and Render.
    virtual void update(GuiContext& gui) = 0;
    // The colour the window is cleared with before each frame: r, g, b, a in 0..1,
    // premultiplied.
    virtual std::array<float, 4> clear_color(const ImGuiStyle& visuals) const = 0;
    // Once, when the window is closing.
    virtual void on_exit() = 0;
    // After each frame that went to the screen (a frame in which ImGui only measured a
    // new window does not).
    virtual void frame_shown() {}
};

// Runs once the window and its ImGui context exist.
using AppCreator = std::function<shared::Result<std::unique_ptr<ShellApp>>(const GuiHandle& gui)>;

// Opens the window, runs the frame loop until it is closed, and closes it.
// Failing to start the window system, to open the window or to create the app
// is returned as an error.
[[nodiscard]] shared::Status run_native(const ViewportDescription& viewport,
                                        const AppCreator& creator);

}  // namespace launcher::app::window_shell
