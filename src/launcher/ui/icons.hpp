// Icons drawn by the launcher itself.
//
// This ImGui build has 16-bit characters, so labels with characters above U+FFFF
// ("📂", "🔄", "🗑", "🌐") cannot be drawn as text, and DejaVu has no "➕". Each such
// character becomes a glyph of our own in the private-use area, drawn from a few
// strokes into every font of the atlas; labels keep their text, and only what is
// handed to ImGui is rewritten.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

namespace launcher::app::icons {

// The label with every icon character replaced by its private-use glyph
// (a following U+FE0F variation selector is dropped with it).
std::string to_display(std::string_view label);

// The private-use code point drawn for `icon` ("🔄"), or 0 when it has none.
ImWchar glyph_for(std::string_view icon);

// Before the atlas is built: reserves the icon glyphs of `font` at `size` pixels.
void reserve_glyphs(ImFontAtlas& atlas, ImFont* font, float size);
// After the atlas is built (and before its RGBA pixels are first asked for):
// draws every reserved glyph into the atlas.
void draw_glyphs(ImFontAtlas& atlas);

}  // namespace launcher::app::icons
