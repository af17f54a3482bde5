// An ImGui context without a window or renderer, for tests of GUI logic.
// Header-only: only the launcher's tests (which link Dear ImGui) include it.
#pragma once

#include <functional>

#include <imgui.h>

#include "launcher/ui/fonts.hpp"
#include "launcher/ui/style.hpp"
#include "launcher/ui/widgets.hpp"

namespace test_support {

class HeadlessGui {
  public:
    // With `launcher_fonts`, the launcher's own fonts and icons at the look's zoom;
    // else ImGui's built-in font.
    explicit HeadlessGui(bool launcher_fonts = false) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = ImVec2(670, 450);
        io.DeltaTime = 1.0f / 60;
        launcher::app::style::apply(ImGui::GetStyle(), launcher::app::style::ZOOM);
        launcher::app::widgets::set_zoom(launcher::app::style::ZOOM);
        if (launcher_fonts) {
            fonts_loaded_ =
                launcher::app::fonts::load(*io.Fonts, launcher::app::style::ZOOM).has_value();
        } else {
            unsigned char* pixels = nullptr;
            int w = 0, h = 0;
            io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
        }
        launcher::app::widgets::recorder().start();
    }
    ~HeadlessGui() {
        launcher::app::widgets::recorder().stop();
        ImGui::DestroyContext(context_);
    }
    HeadlessGui(const HeadlessGui&) = delete;
    HeadlessGui& operator=(const HeadlessGui&) = delete;

    bool fonts_loaded() const { return fonts_loaded_; }

    // One frame: `draw` runs between NewFrame and Render.
    void frame(const std::function<void()>& draw) {
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }

  private:
    ImGuiContext* context_ = nullptr;
    bool fonts_loaded_ = false;
};

}  // namespace test_support
