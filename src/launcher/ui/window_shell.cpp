#include "launcher/ui/window_shell.hpp"

#include <chrono>
#include <string>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include "shared/logs.hpp"

namespace launcher::app::window_shell {

namespace {

// The last message GLFW reported, for the error of a failed start.
std::string glfw_error;

shared::Error window_error(const char* what) {
    return shared::Error::format("{}: {}", what, glfw_error.empty() ? "unknown error" : glfw_error);
}

void apply(GLFWwindow* window, const ViewportCommand& c) {
    using K = ViewportCommand::Kind;
    switch (c.kind) {
        case K::OuterPosition: {
            int left = 0, top = 0, right = 0, bottom = 0;
            glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
            glfwSetWindowPos(window, static_cast<int>(c.x) + left, static_cast<int>(c.y) + top);
            break;
        }
        case K::InnerSize:
            glfwSetWindowSize(window, static_cast<int>(c.x), static_cast<int>(c.y));
            break;
        case K::Resizable:
            glfwSetWindowAttrib(window, GLFW_RESIZABLE, c.flag ? GLFW_TRUE : GLFW_FALSE);
            break;
        case K::Title:
            glfwSetWindowTitle(window, c.text.c_str());
            break;
        case K::Visible:
            if (c.flag)
                glfwShowWindow(window);
            else
                glfwHideWindow(window);
            break;
        case K::Focus:
            glfwFocusWindow(window);
            break;
        case K::Close:
            glfwSetWindowShouldClose(window, GLFW_TRUE);
            break;
    }
}

std::optional<Rect> outer_rect(GLFWwindow* window) {
    int x = 0, y = 0, w = 0, h = 0, left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowPos(window, &x, &y);
    glfwGetWindowSize(window, &w, &h);
    glfwGetWindowFrameSize(window, &left, &top, &right, &bottom);
    return Rect{static_cast<float>(x - left), static_cast<float>(y - top),
                static_cast<float>(w + left + right), static_cast<float>(h + top + bottom)};
}

void center_on_primary_monitor(GLFWwindow* window, int width, int height) {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (monitor == nullptr) return;
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    if (mode == nullptr) return;
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitor, &mx, &my);
    glfwSetWindowPos(window, mx + (mode->width - width) / 2, my + (mode->height - height) / 2);
}

GLFWwindow* open_window(const ViewportDescription& viewport) {
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);  // macOS gives 3.2 core only so
    glfwWindowHint(GLFW_RESIZABLE, viewport.resizable ? GLFW_TRUE : GLFW_FALSE);
    // Shown once it is where it belongs.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window =
        glfwCreateWindow(viewport.width, viewport.height, viewport.title.c_str(), nullptr, nullptr);
    if (window == nullptr) return nullptr;
    if (viewport.icon) {
        GLFWimage image{viewport.icon->width, viewport.icon->height,
                        const_cast<unsigned char*>(viewport.icon->rgba.data())};
        glfwSetWindowIcon(window, 1, &image);
    }
    if (viewport.centered) center_on_primary_monitor(window, viewport.width, viewport.height);
    glfwShowWindow(window);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    return window;
}

// A window or popup that appeared in this frame is hidden while ImGui measures it,
// and what the frame lays out around it (a popup at the pointer, the panels below an
// auto-sized one) is not where the next frame puts it.
bool window_measured() {
    for (const ImGuiWindow* w : GImGui->Windows)
        if (w->Active && w->Hidden && (w->Flags & ImGuiWindowFlags_ChildWindow) == 0) return true;
    return false;
}

// ImGui takes a click when its button goes up, often in the second frame after the
// input, and what the click asked for may be carried out only in the frame after that
// (a request the next frame's steps take up), which no input brings.
bool button_released() {
    for (bool released : ImGui::GetIO().MouseReleased)
        if (released) return true;
    return false;
}

// A window that stayed hidden longer than this is shown as it is, so that nothing
// ImGui keeps hidden can keep the loop drawing.
constexpr int MAX_MEASURING_FRAMES = 3;

// Draws one frame; it goes to the screen unless `may_hold` and a window was measured
// in it. True when it was shown.
bool draw_frame(GLFWwindow* window, GuiContext& gui, ShellApp& app, bool may_hold) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    app.update(gui);
    const bool hold = may_hold && window_measured();
    ImGui::Render();
    if (hold) return false;

    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const auto clear = app.clear_color(ImGui::GetStyle());
    glClearColor(clear[0], clear[1], clear[2], clear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    app.frame_shown();
    return true;
}

}  // namespace

shared::Status run_native(const ViewportDescription& viewport, const AppCreator& creator) {
    auto log = shared::logs::get("launcher::app::window_shell");
    glfwSetErrorCallback([](int, const char* text) { glfw_error = text ? text : ""; });
    if (!glfwInit()) return shared::fail(window_error("Failed to start the window system"));
    GLFWwindow* window = open_window(viewport);
    if (window == nullptr) {
        auto error = window_error("Failed to open the window");
        glfwTerminate();
        return shared::fail(std::move(error));
    }

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the geometry is not kept between runs
    io.LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 150");

    auto gui = std::make_shared<GuiContext>();
    gui->set_waker([] { glfwPostEmptyEvent(); });
    gui->set_outer_rect(outer_rect(window));

    shared::Status status;
    auto app = creator(gui);
    if (!app) {
        status = shared::fail(std::move(app).error());
    } else {
        std::uint64_t frames = 0;
        bool extra = true;
        int held = 0;
        while (!glfwWindowShouldClose(window)) {
            for (const ViewportCommand& command : gui->take_commands()) {
                log->debug("Window command {}", describe(command));
                apply(window, command);
            }
            gui->set_outer_rect(outer_rect(window));
            gui->frame_started(std::chrono::steady_clock::now());
            if (!draw_frame(window, *gui, **app, held < MAX_MEASURING_FRAMES)) {
                log->trace("Frame {} measured a window", ++frames);
                ++held;
                continue;
            }
            log->trace("Frame {} drawn", ++frames);
            held = 0;
            if (extra || button_released()) {
                extra = false;
                continue;
            }
            // Sleeps until input or a repaint request, or until a delayed repaint is due.
            log->trace("Waiting for events");
            if (auto due = gui->repaint_deadline()) {
                const auto left = *due - std::chrono::steady_clock::now();
                if (left > std::chrono::steady_clock::duration::zero())
                    glfwWaitEventsTimeout(std::chrono::duration<double>(left).count());
            } else {
                glfwWaitEvents();
            }
            extra = true;
        }
        (*app)->on_exit();
        app->reset();
    }

    // Threads that still hold the context must not reach GLFW once it is gone.
    gui->set_waker({});
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return status;
}

}  // namespace launcher::app::window_shell
