/*
 * Builds one ImGui font per text style into an atlas and hands them out by style. Loading runs in
 * a fixed order: add each font, reserve its icon rectangles, build the atlas, then paint the icons
 * into the built texture. Only after that are the fonts and the atlas address stored in two
 * file-level variables. Lookups read those variables and give null unless the current ImGui
 * context uses that same atlas, and a Scope pushes what the lookup returned.
 */
#include "launcher/ui/fonts.hpp"

#include <array>

#include "launcher/resources.hpp"
#include "launcher/ui/icons.hpp"

namespace launcher::app::fonts {

namespace {

using style::TextStyle;

// The order of adding, which differs from the enum's order. Results are therefore stored by enum
// value: Body is added first but lands in slot 1, because Small is 0.
constexpr std::array<TextStyle, 6> STYLES{TextStyle::Body,      TextStyle::Small,
                                          TextStyle::Button,    TextStyle::Heading,
                                          TextStyle::Monospace, TextStyle::Oblique};

std::array<ImFont*, 6> loaded{};
const ImFontAtlas* loaded_atlas = nullptr;

std::size_t index(TextStyle s) {
    return static_cast<std::size_t>(s);
}

const ImWchar* glyph_ranges(ImFontAtlas& atlas) {
    // Static because the atlas keeps the pointer, not a copy, and reads the ranges when it is
    // built.
    static ImVector<ImWchar> ranges;
    if (ranges.empty()) {
        ImFontGlyphRangesBuilder builder;
        builder.AddRanges(atlas.GetGlyphRangesCyrillic());
        static const ImWchar extra[] = {
            0x2010, 0x2027,  // dashes, quotes, ellipsis
            0x2190, 0x21FF,  // arrows
            0x2600, 0x26FF,  // symbols ("⚙")
            0x2713, 0x2717,  // check and cross marks
            0,
        };
        builder.AddRanges(extra);
        builder.BuildRanges(&ranges);
    }
    return ranges.Data;
}

}  // namespace

shared::Status load(ImFontAtlas& atlas, float zoom) {
    const ImWchar* ranges = glyph_ranges(atlas);
    std::array<ImFont*, 6> fonts{};
    for (TextStyle s : STYLES) {
        const unsigned char* data = resources::font_ttf;
        std::size_t size = resources::font_ttf_size;
        if (s == TextStyle::Monospace) {
            data = resources::font_mono_ttf;
            size = resources::font_mono_ttf_size;
        } else if (s == TextStyle::Oblique) {
            data = resources::font_oblique_ttf;
            size = resources::font_oblique_ttf_size;
        }
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        // Body at a zoom of 0.85 gives 13 * 0.85 = 11.05 pixels.
        const float pixels = style::text_size(s) * zoom;
        ImFont* font = atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data),
                                                  static_cast<int>(size), pixels, &config, ranges);
        if (font == nullptr) return shared::fail("Failed to load the built-in fonts");
        icons::reserve_glyphs(atlas, font, pixels);
        fonts[index(s)] = font;
    }
    if (!atlas.Build()) return shared::fail("Failed to build the font atlas");
    icons::draw_glyphs(atlas);
    // Stored only once every step has succeeded, so a failed load leaves the earlier fonts in
    // place.
    loaded = fonts;
    loaded_atlas = &atlas;
    return {};
}

ImFont* get(TextStyle text_style) {
    // Fonts of an atlas that is no longer the current one are not used.
    if (ImGui::GetCurrentContext() == nullptr) return nullptr;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFont* font = loaded[index(text_style)];
    // The atlas may have been cleared and refilled at the same address, so the font must also
    // still be in its list.
    if (atlas != loaded_atlas || font == nullptr || !atlas->Fonts.contains(font)) return nullptr;
    return font;
}

Scope::Scope(TextStyle text_style) {
    if (ImFont* font = get(text_style)) {
        ImGui::PushFont(font);
        pushed_ = true;
    }
}

Scope::~Scope() {
    // Pops only what the constructor pushed, which keeps ImGui's font stack balanced when no font
    // was found.
    if (pushed_) ImGui::PopFont();
}

}  // namespace launcher::app::fonts
