// The launcher's look: colours, spacing, radii and text sizes of every window and
// panel, and the GUI zoom they are drawn at.
#pragma once

#include <cstdint>

#include <imgui.h>

namespace launcher::app::style {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    bool operator==(const Rgb&) const = default;
};

ImVec4 to_vec4(Rgb c, float alpha = 1.0f);
ImU32 to_u32(Rgb c);
// The nearest Rgb of a colour (alpha dropped).
Rgb from_vec4(const ImVec4& c);

// Every size below is in points before the zoom.
inline constexpr float ZOOM = 0.85f;

inline constexpr Rgb TEXT{198, 205, 213};
inline constexpr Rgb WINDOW_FILL{21, 24, 28};
inline constexpr Rgb WINDOW_BORDER{46, 53, 61};
inline constexpr float WINDOW_ROUNDING = 8;
inline constexpr Rgb PANEL_FILL{21, 24, 28};
inline constexpr Rgb SELECTION_FILL{46, 74, 57};
inline constexpr Rgb SELECTION_STROKE{121, 181, 138};
inline constexpr Rgb HYPERLINK{121, 181, 138};
inline constexpr Rgb FAINT_FILL{27, 31, 36};
inline constexpr Rgb DARKEST_FILL{15, 18, 21};  // behind text-entry fields
inline constexpr float ITEM_SPACING_X = 8, ITEM_SPACING_Y = 8;
inline constexpr float BUTTON_PADDING_X = 10, BUTTON_PADDING_Y = 6;
inline constexpr float MIN_WIDGET_HEIGHT = 28;
inline constexpr float WINDOW_MARGIN = 12;
inline constexpr float WIDGET_ROUNDING = 5;
inline constexpr float STROKE = 1.0f;

// Widget colours by interaction state.
struct WidgetVisuals {
    Rgb fill;
    Rgb border;
    Rgb foreground;
};
inline constexpr WidgetVisuals NONINTERACTIVE{{27, 31, 36}, {46, 53, 61}, {138, 146, 155}};
inline constexpr WidgetVisuals INACTIVE{{34, 39, 46}, {46, 53, 61}, {198, 205, 213}};
inline constexpr WidgetVisuals HOVERED{{42, 49, 58}, {121, 181, 138}, {198, 205, 213}};
inline constexpr WidgetVisuals ACTIVE{{50, 59, 69}, {121, 181, 138}, {198, 205, 213}};
inline constexpr WidgetVisuals OPEN{{34, 39, 46}, {121, 181, 138}, {198, 205, 213}};

// Text styles and their sizes.
enum class TextStyle { Small, Body, Button, Heading, Monospace, Oblique };
float text_size(TextStyle style);

// The main-screen card around the launcher phase's central panel.
struct Card {
    float inner_margin = 24;
    Rgb fill{27, 31, 36};
    Rgb border = NONINTERACTIVE.border;
    float rounding = 10;
    float margin_left = 90, margin_right = 90, margin_top = 60, margin_bottom = 60;
};
inline constexpr Card CARD{};

// The top panel's minimum height.
inline constexpr float TOP_PANEL_MIN_HEIGHT = 20;

// Writes the values above into `s` (sizes multiplied by `zoom`); everything else
// keeps what `s` had.
void apply(ImGuiStyle& s, float zoom);

}  // namespace launcher::app::style
