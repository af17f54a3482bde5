// The fonts of the text styles, built from the faces embedded in the executable.
#pragma once

#include <imgui.h>

#include "launcher/ui/style.hpp"
#include "shared/base/error.hpp"

namespace launcher::app::fonts {

// Adds every text style's font to `atlas` at its size times `zoom` (Body first, so
// it is the default), with the Cyrillic ranges and the launcher's icons, then
// builds the atlas. The atlas only reads the embedded data; it never frees it.
[[nodiscard]] shared::Status load(ImFontAtlas& atlas, float zoom);

// The font of a text style, or null before `load` (ImGui's current font then).
ImFont* get(style::TextStyle text_style);

// RAII: draws with the font of `text_style` while alive.
class Scope {
  public:
    explicit Scope(style::TextStyle text_style);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    bool pushed_ = false;
};

}  // namespace launcher::app::fonts
