/*
 * Opens one fixed-size GLFW window with an OpenGL 3.2 core context and draws two lines of text in
 * it with Dear ImGui. run_gui goes through the helpers in an order that matters: describe the
 * window, open it and make its context current, set ImGui up on top of both, draw frames, then
 * tear down in reverse. A GLFW failure while opening is fatal: the error callback leaves its text
 * in a string shared by the helpers, and the process ends with that text.
 */
#include "launcher/app/unified_app.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "launcher/app/viewport.hpp"
#include "launcher/lang.hpp"
#include "launcher/resources.hpp"
#include "launcher/utils.hpp"
#include "shared/build_constants.hpp"

namespace launcher::app::unified_app {

namespace {

constexpr int WINDOW_WIDTH = 670;
constexpr int WINDOW_HEIGHT = 450;
constexpr float FONT_SIZE = 18.0f;

// The last message GLFW reported, for the fatal stop.
std::string glfw_error;

// GLFW calls the error callback before the failing function returns, so the reason is already in
// glfw_error here.
[[noreturn]] void window_system_failed(const char* what) {
    shared::exit_with_message(what, glfw_error.empty() ? "unknown error" : glfw_error);
}

ViewportDescription describe_viewport() {
    ViewportDescription viewport;
    viewport.title = std::string(shared::build_constants::PRODUCT_NAME);
    viewport.width = WINDOW_WIDTH;
    viewport.height = WINDOW_HEIGHT;
    viewport.resizable = false;
    return utils::add_icon(std::move(viewport));
}

// Takes the description by non-const reference because GLFWimage holds a non-const pointer to the
// pixels.
GLFWwindow* open_window(ViewportDescription& viewport) {
    // Set before glfwInit, which GLFW allows, so that a failed init is recorded too. The text is
    // copied because GLFW may free it once the callback returns.
    glfwSetErrorCallback([](int, const char* text) { glfw_error = text ? text : ""; });
    if (!glfwInit()) window_system_failed("Failed to start the window system");

    // Hints affect only windows created after them. Version 3.2 goes with the "#version 150"
    // shaders in setup_imgui, so change the two together.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);  // macOS gives 3.2 core only so
    glfwWindowHint(GLFW_RESIZABLE, viewport.resizable ? GLFW_TRUE : GLFW_FALSE);
    GLFWwindow* window =
        glfwCreateWindow(viewport.width, viewport.height, viewport.title.c_str(), nullptr, nullptr);
    if (window == nullptr) window_system_failed("Failed to open the window");

    // GLFW copies the pixels during the call, so the description need not outlive the window.
    if (viewport.icon) {
        GLFWimage image{viewport.icon->width, viewport.icon->height, viewport.icon->rgba.data()};
        glfwSetWindowIcon(window, 1, &image);
    }
    // The swap interval applies to the current context, and ImGui's OpenGL setup needs one as
    // well, so this comes first.
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    return window;
}

void setup_imgui(GLFWwindow* window) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no imgui.ini in whatever the working directory is
    io.LogFilename = nullptr;

    // The built-in ImGui font has no Cyrillic. The atlas only reads the data,
    // which lives in the executable, so it must not free it.
    ImFontConfig font;
    font.FontDataOwnedByAtlas = false;
    io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(resources::font_ttf),
                                   static_cast<int>(resources::font_ttf_size), FONT_SIZE, &font,
                                   io.Fonts->GetGlyphRangesCyrillic());

    ImGui::StyleColorsDark();
    // Passing true installs ImGui's own GLFW callbacks, which bring it mouse and keyboard input.
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 150");
}

void draw_frame(GLFWwindow* window) {
    // The backends go first: they supply the display size, time and input that ImGui::NewFrame
    // reads.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    const ImGuiIO& io = ImGui::GetIO();
    // Set again in every frame so that the ImGui window covers the whole native one.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("##main", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    const lang::LangMessage name(lang::LangMessage::Kind::LanguageName);
    ImGui::TextUnformatted(name.to_string(lang::Lang::English).c_str());
    ImGui::TextUnformatted(name.to_string(lang::Lang::Russian).c_str());
    ImGui::End();

    ImGui::Render();
    // The viewport is in pixels, the window size in screen coordinates: at a scale of 2, a 670 x
    // 450 window has a 1340 x 900 framebuffer.
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

}  // namespace

// Must run on the main thread, as GLFW requires for its window and event calls.
void run_gui(config::Config config, bool launch) {
    // Held for the application that this window will run.
    (void)config;
    (void)launch;

    ViewportDescription viewport = describe_viewport();
    GLFWwindow* window = open_window(viewport);
    setup_imgui(window);

    // The first frame is drawn before any wait, so the window isn't blank until an event comes.
    // Idle, it draws about four frames a second.
    while (!glfwWindowShouldClose(window)) {
        draw_frame(window);
        // Nothing changes on its own yet; the timeout keeps ImGui's own
        // follow-up frames (hover, focus) coming after an event.
        glfwWaitEventsTimeout(0.25);
    }

    // The backends go while both the OpenGL context and the ImGui context still exist, since they
    // free objects in each.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
}

}  // namespace launcher::app::unified_app
