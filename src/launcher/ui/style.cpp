/*
 * Converts the look's byte colours to and from ImGui's formats and writes the look into an ImGui
 * style. Applying it goes from general to specific: ImGui's dark colours first, then the look's
 * own colours over them, then a scaling of all sizes, then the look's own sizes. Each later step
 * overwrites part of the earlier one, so the order must stay.
 */
#include "launcher/ui/style.hpp"

#include <cmath>

namespace launcher::app::style {

ImVec4 to_vec4(Rgb c, float alpha) {
    return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

ImU32 to_u32(Rgb c) {
    return IM_COL32(c.r, c.g, c.b, 255);
}

Rgb from_vec4(const ImVec4& c) {
    const auto channel = [](float v) {
        // Clamped first because a value outside 0 to 1 would not fit a byte. Rounding rather than
        // truncating returns the same byte after a trip through to_vec4, where a float slightly
        // under a whole number would otherwise lose one; 0.5 gives 127.5 and so 128. A NaN becomes
        // 0, since fmax picks the other operand.
        return static_cast<std::uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255));
    };
    return {channel(c.x), channel(c.y), channel(c.z)};
}

// Sizes are before the zoom; the font loader multiplies them.
float text_size(TextStyle style) {
    switch (style) {
        case TextStyle::Small:
            return 10.5f;
        case TextStyle::Body:
        case TextStyle::Oblique:
            return 13;
        case TextStyle::Button:
            return 13.5f;
        case TextStyle::Heading:
            return 20;
        case TextStyle::Monospace:
            return 13;
    }
    // Reached only by a value outside the enum, which gets the body size.
    return 13;
}

void apply(ImGuiStyle& s, float zoom) {
    ImVec4* c = s.Colors;
    // Dark mode; the colours the look does not name come from ImGui's dark set.
    ImGui::StyleColorsDark(&s);

    c[ImGuiCol_Text] = to_vec4(TEXT);
    c[ImGuiCol_TextDisabled] = to_vec4(NONINTERACTIVE.foreground);
    c[ImGuiCol_WindowBg] = to_vec4(WINDOW_FILL);
    // Alpha 0 lets whatever lies behind a child window show through.
    c[ImGuiCol_ChildBg] = to_vec4(WINDOW_FILL, 0.0f);
    c[ImGuiCol_PopupBg] = to_vec4(WINDOW_FILL);
    c[ImGuiCol_Border] = to_vec4(WINDOW_BORDER);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TitleBg] = to_vec4(NONINTERACTIVE.fill);
    c[ImGuiCol_TitleBgActive] = to_vec4(INACTIVE.fill);
    c[ImGuiCol_TitleBgCollapsed] = to_vec4(NONINTERACTIVE.fill);
    c[ImGuiCol_MenuBarBg] = to_vec4(PANEL_FILL);

    // Frames (check boxes, sliders, combo boxes) and buttons by state.
    c[ImGuiCol_FrameBg] = to_vec4(INACTIVE.fill);
    c[ImGuiCol_FrameBgHovered] = to_vec4(HOVERED.fill);
    c[ImGuiCol_FrameBgActive] = to_vec4(ACTIVE.fill);
    c[ImGuiCol_Button] = to_vec4(INACTIVE.fill);
    c[ImGuiCol_ButtonHovered] = to_vec4(HOVERED.fill);
    c[ImGuiCol_ButtonActive] = to_vec4(ACTIVE.fill);
    // ImGui draws this colour behind selected rows and open headers, hence the selection colour
    // here and the widget colours for the other two states.
    c[ImGuiCol_Header] = to_vec4(SELECTION_FILL);
    c[ImGuiCol_HeaderHovered] = to_vec4(HOVERED.fill);
    c[ImGuiCol_HeaderActive] = to_vec4(ACTIVE.fill);
    c[ImGuiCol_Separator] = to_vec4(NONINTERACTIVE.border);
    c[ImGuiCol_SeparatorHovered] = to_vec4(HOVERED.border);
    c[ImGuiCol_SeparatorActive] = to_vec4(ACTIVE.border);
    c[ImGuiCol_CheckMark] = to_vec4(SELECTION_STROKE);
    c[ImGuiCol_SliderGrab] = to_vec4(SELECTION_STROKE);
    c[ImGuiCol_SliderGrabActive] = to_vec4(SELECTION_STROKE);
    c[ImGuiCol_TextSelectedBg] = to_vec4(SELECTION_FILL);
    // ImGui fills its progress bars with this colour.
    c[ImGuiCol_PlotHistogram] = to_vec4(SELECTION_FILL);
    c[ImGuiCol_PlotHistogramHovered] = to_vec4(SELECTION_FILL);
    c[ImGuiCol_ScrollbarBg] = to_vec4(DARKEST_FILL);
    c[ImGuiCol_ScrollbarGrab] = to_vec4(INACTIVE.fill);
    c[ImGuiCol_ScrollbarGrabHovered] = to_vec4(HOVERED.fill);
    c[ImGuiCol_ScrollbarGrabActive] = to_vec4(ACTIVE.fill);
    c[ImGuiCol_ResizeGrip] = to_vec4(INACTIVE.fill);
    c[ImGuiCol_ResizeGripHovered] = to_vec4(HOVERED.fill);
    c[ImGuiCol_ResizeGripActive] = to_vec4(ACTIVE.fill);
    c[ImGuiCol_TableRowBgAlt] = to_vec4(FAINT_FILL);
    c[ImGuiCol_NavHighlight] = to_vec4(SELECTION_STROKE);

    // Every other size at the zoom too (ImGui rounds these down), then the look's
    // own sizes exactly.
    s.ScaleAllSizes(zoom);
    // At a zoom of 0.85 this is 6.8, where the rounding down above would have given 6.
    s.WindowRounding = WINDOW_ROUNDING * zoom;
    s.FrameRounding = WIDGET_ROUNDING * zoom;
    s.GrabRounding = WIDGET_ROUNDING * zoom;
    s.TabRounding = WIDGET_ROUNDING * zoom;
    s.ItemSpacing = ImVec2(ITEM_SPACING_X * zoom, ITEM_SPACING_Y * zoom);
    s.FramePadding = ImVec2(BUTTON_PADDING_X * zoom, BUTTON_PADDING_Y * zoom);
    s.WindowPadding = ImVec2(WINDOW_MARGIN * zoom, WINDOW_MARGIN * zoom);
    // Border widths take no zoom, so lines stay one pixel wide.
    s.WindowBorderSize = STROKE;
    s.ChildBorderSize = STROKE;
    s.PopupBorderSize = STROKE;
    s.FrameBorderSize = STROKE;
}

}  // namespace launcher::app::style
