/*
 * Draws ImGui widgets in the launcher's look and, while the recorder is on, notes where they were
 * drawn, whether they were enabled and what they showed. A widget function typically places itself
 * in the current row, makes its ID unique, calls ImGui, applies input queued in the recorder under
 * its label, and then records the item just drawn. Zoom, the stack of open window titles and the
 * row flags are file-level state shared by these functions, so they belong on the one thread that
 * runs the ImGui frame. begin_window and end_window must pair up, and the centring helpers for
 * windows go right before begin_window, because ImGui applies their settings to the next window
 * begun.
 */
#include "launcher/ui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "launcher/ui/fonts.hpp"
#include "launcher/ui/icons.hpp"

namespace launcher::app::widgets {

namespace {

using style::TextStyle;

// Multiplies point sizes set in this code, such as the minimum height, slider widths and the
// window margin. Sizes read from ImGui's style are used as they come.
float layer_zoom = 1.0f;
// Titles of the windows begun and not yet ended, innermost last. The top one is stored with
// recorded widgets and matched against queued clicks.
std::vector<std::string> window_titles;
// in_row holds while a Row is alive; row_first holds until something has been placed in that row.
bool in_row = false;
bool row_first = true;
// The row state of the windows a window was begun inside: its own content starts
// outside any row.
std::vector<std::pair<bool, bool>> outer_rows;

// How often each label was used in each window this frame.
struct Ids {
    // ImGui's frame count is never negative, so the first IdScope always finds a mismatch and
    // starts with a clean map.
    int frame = -1;
    std::map<std::pair<ImGuiID, std::string>, int> seen;
};
Ids ids;

std::string current_window() {
    return window_titles.empty() ? std::string() : window_titles.back();
}

// Reads ImGui's current flags, so a disabled scope opened by a caller counts too. It has to be
// asked before the widget's own Disabled scope ends.
bool item_enabled() {
    return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) == 0;
}

// Called before a widget's first ImGui item. Of three buttons in a row the first gets no SameLine
// and starts the row; the second and third each get one and continue it. Outside a row it does
// nothing and ImGui stacks the widgets.
void before_item() {
    if (!in_row) return;
    if (!row_first) ImGui::SameLine();
    row_first = false;
}

// Takes the rectangle of ImGui's last item, so it must follow the widget before another item is
// submitted. Without an explicit colour it reads the current text colour, so callers record before
// they pop a pushed one.
void record(Kind kind, std::string_view label, std::string value = {},
            std::optional<style::Rgb> colour = {}) {
    Recorder& r = recorder();
    if (!r.recording()) return;
    Recorded w;
    w.window = current_window();
    w.kind = kind;
    w.label = std::string(label);
    w.enabled = item_enabled();
    w.colour = colour ? *colour : style::from_vec4(ImGui::GetStyleColorVec4(ImGuiCol_Text));
    w.min = ImGui::GetItemRectMin();
    w.max = ImGui::GetItemRectMax();
    w.value = std::move(value);
    r.add(std::move(w));
}

// The second and later uses of one label in one window get IDs of their own.
class IdScope {
  public:
    // Counts per window and label, starting over when the frame number changes. The first "Play"
    // in a window gets n = 0 and keeps its plain ID, the second gets n = 1 and is drawn under a
    // pushed 1. The numbers follow drawing order, so a repeated label keeps its ID from frame to
    // frame only while that order holds.
    explicit IdScope(std::string_view label) {
        if (ids.frame != ImGui::GetFrameCount()) {
            ids.frame = ImGui::GetFrameCount();
            ids.seen.clear();
        }
        int n = ids.seen[{ImGui::GetCurrentWindow()->ID, std::string(label)}]++;
        if (n > 0) {
            ImGui::PushID(n);
            pushed_ = true;
        }
    }
    // The scope must outlive the ImGui call it guards, and pops only if it pushed, which keeps
    // ImGui's ID stack balanced.
    ~IdScope() {
        if (pushed_) ImGui::PopID();
    }
    IdScope(const IdScope&) = delete;
    IdScope& operator=(const IdScope&) = delete;

  private:
    bool pushed_ = false;
};

float min_height() {
    return style::MIN_WIDGET_HEIGHT * layer_zoom;
}

// Framed widgets at least the look's minimum height: the vertical padding grows.
class MinHeight {
  public:
    // A frame is the font size plus twice the vertical padding. With a minimum of 28 and a font of
    // 14 the padding becomes at least 7, and a larger padding in the style is kept. The font is
    // measured here, so one meant for the widget must already be pushed.
    MinHeight() {
        const ImGuiStyle& s = ImGui::GetStyle();
        float pad = std::max(s.FramePadding.y, (min_height() - ImGui::GetFontSize()) / 2);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(s.FramePadding.x, pad));
    }
    ~MinHeight() { ImGui::PopStyleVar(); }
    MinHeight(const MinHeight&) = delete;
    MinHeight& operator=(const MinHeight&) = delete;
};

// Hovered, pressed and open widgets get the accent border.
void state_border(bool open = false) {
    // Works on the last item, like record. It only adds to the draw list and submits no item, so
    // record can still read the widget's rectangle afterwards.
    if (!item_enabled()) return;
    if (!(open || ImGui::IsItemHovered() || ImGui::IsItemActive())) return;
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        style::to_u32(style::HOVERED.border),
                                        ImGui::GetStyle().FrameRounding, 0, style::STROKE);
}

// The margin a floating window keeps from the viewport's edges.
constexpr float WINDOW_MARGIN = 8;

// Byte offsets where each character of a UTF-8 text starts.
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    // Continuation bytes in UTF-8 have the form 10xxxxxx and are skipped. "aéb" is the bytes 61 C3
    // A9 62 and gives the offsets 0, 1 and 3, so cutting at these offsets never splits a
    // character.
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    return starts;
}

// Measures the text in the form it is drawn in, after to_display, and in the font that is current
// at the call.
float shown_width(std::string_view text) {
    const std::string shown = icons::to_display(text);
    return ImGui::CalcTextSize(shown.c_str(), shown.c_str() + shown.size()).x;
}

// A window the player can move stays inside the viewport: one that grew past an edge,
// or was dragged there, comes back in the next frame.
void keep_inside_viewport(ImGuiWindowFlags flags) {
    if ((flags & (ImGuiWindowFlags_NoMove | ImGuiWindowFlags_ChildWindow)) != 0) return;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Not while it appears: its size is still being measured and its place centred.
    if (window->Appearing || window->HiddenFramesCannotSkipItems > 0 ||
        window->HiddenFramesCanSkipItems > 0)
        return;
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 min = viewport->WorkPos;
    const ImVec2 max(min.x + viewport->WorkSize.x, min.y + viewport->WorkSize.y);
    ImVec2 pos = window->Pos;
    // The far edge is applied first and the near edge last, so a window too big for the viewport
    // keeps its top left corner in view. In a work area from 0 to 800, a window 300 wide at 600
    // moves to 500, and one 900 wide goes to 0.
    pos.x = std::max(std::min(pos.x, max.x - window->Size.x), min.x);
    pos.y = std::max(std::min(pos.y, max.y - window->Size.y), min.y);
    if (pos.x != window->Pos.x || pos.y != window->Pos.y) ImGui::SetWindowPos(pos);
}

// The common body of text_field and password_field. Returns true when the text was changed by the
// player or by text queued in the recorder.
bool edit_field(Kind kind, std::string_view label, std::string& text, std::string_view hint,
                ImGuiInputTextFlags flags) {
    before_item();
    IdScope scope(label);
    bool changed = false;
    {
        MinHeight height;
        ImGui::PushStyleColor(ImGuiCol_FrameBg, style::to_vec4(style::DARKEST_FILL));
        // A tiny negative width makes ImGui stretch the field to the right edge of the space left.
        ImGui::SetNextItemWidth(-FLT_MIN);
        // ImGui doesn't show what follows "##", so the label serves as the ID and is not drawn
        // beside the field.
        const std::string id = "##" + std::string(label);
        const std::string shown_hint = icons::to_display(hint);
        changed = ImGui::InputTextWithHint(id.c_str(), shown_hint.c_str(), &text, flags);
        ImGui::PopStyleColor();
    }
    // The queued text is taken before the enabled check, so a disabled field uses it up without
    // changing. It replaces the whole text instead of being added to it.
    if (auto typed = recorder().take_typed(label); typed && item_enabled()) {
        text = *typed;
        changed = true;
    }
    state_border();
    // What a window shows of a password is its mask; so is what the recorder keeps.
    record(kind, label, kind == Kind::PasswordField ? std::string(text.size(), '*') : text);
    return changed;
}

}  // namespace

// These names are the first column of the lines write_frame writes, so whatever reads that output
// depends on them.
std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Window:
            return "window";
        case Kind::Label:
            return "label";
        case Kind::Button:
            return "button";
        case Kind::Combo:
            return "combo";
        case Kind::Checkbox:
            return "checkbox";
        case Kind::TextField:
            return "text_field";
        case Kind::PasswordField:
            return "password_field";
        case Kind::Slider:
            return "slider";
        case Kind::Hyperlink:
            return "hyperlink";
        case Kind::Image:
            return "image";
        case Kind::ProgressBar:
            return "progress_bar";
        case Kind::ComboItem:
            return "combo_item";
    }
    return "?";
}

// Built on first use and shared by the widgets, which record into it, and by the callers that
// queue input.
Recorder& recorder() {
    static Recorder r;
    return r;
}

// Entries of an older frame stay in the list until the next add, so the frame number is compared
// and stale ones are not returned. The context is tested first because the frame count can't be
// read without one.
std::vector<Recorded> Recorder::frame() const {
    if (ImGui::GetCurrentContext() == nullptr || frame_number_ != ImGui::GetFrameCount()) return {};
    return widgets_;
}

// Returns the first match in drawing order. The pointer leads into the recorder's own list and
// holds only until the next add, which may clear the list or move its elements.
const Recorded* Recorder::find(std::string_view label, std::optional<Kind> kind) const {
    if (ImGui::GetCurrentContext() == nullptr || frame_number_ != ImGui::GetFrameCount())
        return nullptr;
    for (const Recorded& w : widgets_)
        if (w.label == label && (!kind || w.kind == *kind)) return &w;
    return nullptr;
}

// Queues a click only if an enabled widget with this label was recorded in the current frame, in
// the given window or, when that is empty, in any. Nothing is pressed yet: the next matching
// widget drawn takes the click and reports it as its own result.
bool Recorder::click(std::string_view label, std::string_view window) {
    bool found = false;
    for (const Recorded& w : frame())
        if (w.label == label && w.enabled && (window.empty() || w.window == window)) found = true;
    if (found) clicks_.push_back({std::string(window), std::string(label), {}});
    return found;
}

// Unlike click, this doesn't check that the combo exists or is enabled. The choice waits until a
// combo with this ID is drawn.
void Recorder::choose(std::string_view combo_id, std::string_view item) {
    choices_.push_back({{}, std::string(combo_id), std::string(item)});
}

void Recorder::type(std::string_view label, std::string_view text) {
    typed_.push_back({{}, std::string(label), std::string(text)});
}

// This and the two setters after it complete the newest record, so they must directly follow the
// record call of the widget they describe. On an empty list they do nothing.
void Recorder::last_items(const std::vector<ComboItem>& items) {
    if (!widgets_.empty()) widgets_.back().items = items;
}

void Recorder::last_shown(std::string shown) {
    if (!widgets_.empty()) widgets_.back().shown = std::move(shown);
}

void Recorder::last_scrollbar(bool drawn) {
    if (!widgets_.empty()) widgets_.back().scrollbar = drawn;
}

// The first widget recorded in a new frame drops the previous frame's list. A frame in which
// nothing is recorded leaves the old list in place, which is why the readers compare frame
// numbers.
void Recorder::add(Recorded r) {
    if (frame_number_ != ImGui::GetFrameCount()) {
        frame_number_ = ImGui::GetFrameCount();
        widgets_.clear();
    }
    widgets_.push_back(std::move(r));
}

// Hands out the oldest matching entry and removes it, so one queued action is applied once even
// when several widgets share the label. An entry without a window fits any window.
std::optional<std::string> Recorder::take(std::vector<Pending>& list, std::string_view window,
                                          std::string_view key) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->key == key && (it->window.empty() || it->window == window)) {
            std::string value = std::move(it->value);
            list.erase(it);
            return value;
        }
    }
    return std::nullopt;
}

bool Recorder::take_click(std::string_view window, std::string_view label) {
    // A click carries an empty value, so what tells a hit is that there is a value at all, not its
    // content.
    return take(clicks_, window, label).has_value();
}

std::optional<std::string> Recorder::take_choice(std::string_view combo_id) {
    return take(choices_, {}, combo_id);
}

std::optional<std::string> Recorder::take_typed(std::string_view label) {
    return take(typed_, {}, label);
}

void write_frame(const std::string& path) {
    // The frame's number first, so a reader can tell a frame drawn after its click.
    std::string text = fmt::format("frame\t{}\n", ImGui::GetFrameCount());
    for (const Recorded& w : recorder().frame())
        text +=
            fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", kind_name(w.kind),
                        w.window, w.label, w.enabled ? 1 : 0, w.min.x, w.min.y, w.max.x, w.max.y,
                        w.colour.r, w.colour.g, w.colour.b, w.scrollbar ? 1 : 0, w.value);
    // The text goes to a neighbouring file that is closed before the rename, so a reader waiting
    // on the real path doesn't open it while it is being written. If the temporary file can't be
    // opened, the earlier output stays as it was.
    const std::string tmp = path + ".tmp";
    if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        std::rename(tmp.c_str(), path.c_str());
    }
}

void set_zoom(float zoom) {
    layer_zoom = zoom;
}

float zoom() {
    return layer_zoom;
}

// ImGui floors a window's size under a size constraint, and with the look's fractional
// margins the floored height falls short of its content by part of a pixel, for which
// it draws a scroll bar. A window whose content fits the constraint gets at least the
// whole pixels it needs, as ImGui will measure the content of the frame before.
void at_least_whole_pixels(const ImGuiWindow& window, float padding) {
    // The layout read below is left over from the window's last drawing, and counts only if the
    // window was drawn this frame or the one before.
    if (!window.WasActive && !window.Active) return;
    const float content = IM_FLOOR(std::max(window.DC.CursorMaxPos.y, window.DC.IdealMaxPos.y) -
                                   window.DC.CursorStartPos.y);
    const float needed = content + 2 * padding + window.TitleBarHeight() + window.MenuBarHeight();
    ImGuiNextWindowData& next = GImGui->NextWindowData;
    // The limits are changed in place in ImGui's data for the next window, so this must run after
    // the size constraints are set and before Begin uses them.
    if ((next.Flags & ImGuiNextWindowDataFlags_HasSizeConstraint) == 0) return;
    ImRect& limits = next.SizeConstraintRect;
    // In ImGui a negative limit means that the current size is kept on that axis, so there is no
    // minimum to raise.
    if (limits.Min.y < 0 || limits.Max.y < 0) return;
    // Content of 100, padding of 6.3 on both sides and a title bar of 20 need 132.6, so the
    // minimum height becomes 133. Under a maximum of 120 nothing changes and the window scrolls.
    const float whole = std::ceil(needed);
    if (whole <= limits.Max.y) limits.Min.y = std::max(limits.Min.y, whole);
}

// ImGui places a window centred with a pivot by the size it has when it appears, which for
// one shown before is the size of its last content. A window opened again is measured
// unseen for a frame first, as on its first opening, so it is centred by its new content.
void remeasure_when_reopened(ImGuiWindow& window) {
    const ImGuiNextWindowData& next = GImGui->NextWindowData;
    // Matches what centre_next_window and centre_next_window_fixed set: a position for appearing
    // windows with a pivot other than zero. Changing either there would turn this measuring off.
    const bool centred = (next.Flags & ImGuiNextWindowDataFlags_HasPos) != 0 &&
                         next.PosCond == ImGuiCond_Appearing &&
                         (next.PosPivotVal.x != 0 || next.PosPivotVal.y != 0);
    if (window.WasActive || !centred) return;
    // Begin counts one hidden frame down before it looks: two leave this one unseen.
    window.HiddenFramesCannotSkipItems = 2;
    // With the old sizes cleared, the hidden frame can't start from the content of the last
    // opening.
    window.Size = window.SizeFull = ImVec2(0, 0);
    window.ContentSize = window.ContentSizeIdeal = ImVec2(0, 0);
}

// Returns what ImGui::Begin returns, but the title and row state are pushed either way, so
// end_window must be called even when the result is false.
bool begin_window(std::string_view title, std::string_view id, bool* open, ImGuiWindowFlags flags) {
    // ImGui takes a window's identity from "###" onwards, so the title can change, with the
    // language for instance, while the window keeps its place and state.
    const std::string name = icons::to_display(title) + "###" + std::string(id);
    // A window that was never begun isn't found, and ImGui measures it itself on its first
    // opening.
    if (ImGuiWindow* known = ImGui::FindWindowByName(name.c_str())) {
        at_least_whole_pixels(*known, ImGui::GetStyle().WindowPadding.y);
        remeasure_when_reopened(*known);
    }
    bool shown = ImGui::Begin(name.c_str(), open, flags);
    keep_inside_viewport(flags);
    window_titles.emplace_back(title);
    outer_rows.emplace_back(in_row, row_first);
    in_row = false;
    row_first = true;
    if (recorder().recording()) {
        // Filled in by hand because record would take the last item's rectangle, while a window's
        // bounds are its position and size.
        Recorded w;
        w.window = std::string(title);
        w.kind = Kind::Window;
        w.label = std::string(title);
        w.enabled = item_enabled();
        w.colour = style::from_vec4(ImGui::GetStyleColorVec4(ImGuiCol_Text));
        w.min = ImGui::GetWindowPos();
        w.max = ImVec2(w.min.x + ImGui::GetWindowWidth(), w.min.y + ImGui::GetWindowHeight());
        w.scrollbar = ImGui::GetCurrentWindow()->ScrollbarY;
        recorder().add(std::move(w));
    }
    return shown;
}

void end_window() {
    ImGui::End();
    if (!window_titles.empty()) window_titles.pop_back();
    if (!outer_rows.empty()) {
        // Brings back the row the window was begun inside, so the next widget there continues that
        // row.
        std::tie(in_row, row_first) = outer_rows.back();
        outer_rows.pop_back();
    }
}

// before_item comes first so that a nested row takes its place in the outer one as a single item.
// The flags are saved after it, when the outer row already counts as started; saved earlier, they
// would let the next outer widget skip its SameLine and drop to a new line.
Row::Row() {
    before_item();
    outer_in_row_ = in_row;
    outer_first_ = row_first;
    ImGui::BeginGroup();
    in_row = true;
    row_first = true;
}

Row::~Row() {
    ImGui::EndGroup();
    in_row = outer_in_row_;
    row_first = outer_first_;
}

// With false it opens no scope, so a disabled scope around it stays in force. The flag is kept so
// that the destructor ends only a scope this object began.
Disabled::Disabled(bool disabled) : on_(disabled) {
    if (on_) ImGui::BeginDisabled();
}

Disabled::~Disabled() {
    if (on_) ImGui::EndDisabled();
}

void label(std::string_view text, std::optional<style::Rgb> colour, TextStyle text_style) {
    before_item();
    fonts::Scope font(text_style);
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, style::to_vec4(*colour));
    const std::string shown = icons::to_display(text);
    // A wrap position of 0 wraps at the right edge of the window's content. In a row the text
    // stays on one line.
    if (!in_row) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    if (!in_row) ImGui::PopTextWrapPos();
    // Recorded while the colour is still pushed, so the record carries the colour the text was
    // drawn in.
    record(Kind::Label, text);
    if (colour) ImGui::PopStyleColor();
}

// Wraps the text itself, line by line, because ImGui's own wrapping aligns left. Room and left
// edge are taken once at the start, as the cursor moves with each line.
void centred_label(std::string_view text) {
    const std::string shown = icons::to_display(text);
    const float room = ImGui::GetContentRegionAvail().x;
    const float left = ImGui::GetCursorPosX();
    ImFont* font = ImGui::GetFont();
    // The wrapping function wants the scale relative to the font's base size, which zoomed text
    // differs from.
    const float scale = ImGui::GetFontSize() / font->FontSize;
    ImGui::BeginGroup();
    const char* at = shown.c_str();
    const char* const end = at + shown.size();
    while (at < end) {
        const char* line_end = font->CalcWordWrapPositionA(scale, at, end, room);
        // Moving on by at least one byte guarantees that the loop ends, even with no width at all.
        // At a newline the line is left empty and the newline is skipped below.
        if (line_end == at && *at != '\n') ++line_end;  // no room even for a character
        const char* next = line_end;
        // The break and the spaces after it belong to no line; drawn, leading spaces would push
        // the next line off centre.
        if (next < end && *next == '\n') ++next;
        while (next < end && *next == ' ') ++next;
        const float width = ImGui::CalcTextSize(at, line_end).x;
        ImGui::SetCursorPosX(left + std::max(0.0f, (room - width) / 2));
        ImGui::TextUnformatted(at, line_end);
        at = next;
    }
    // The group turns the lines into one item, so record gets the rectangle around all of them.
    ImGui::EndGroup();
    record(Kind::Label, text);
}

void fitted_label(std::string_view text, float width, std::optional<style::Rgb> colour) {
    before_item();
    if (colour) ImGui::PushStyleColor(ImGuiCol_Text, style::to_vec4(*colour));
    const std::string fitted = shorten(text, width);
    const std::string shown = icons::to_display(fitted);
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    // The full text is the label and the shortened one the value, so a test can look the label up
    // whatever its width and still see what was drawn.
    record(Kind::Label, text, fitted);
    if (colour) ImGui::PopStyleColor();
}

void heading(std::string_view text) {
    label(text, std::nullopt, TextStyle::Heading);
}

bool button(std::string_view text, bool enabled) {
    before_item();
    Disabled disabled(!enabled);
    IdScope scope(text);
    fonts::Scope font(TextStyle::Button);
    const std::string shown = icons::to_display(text);
    // The height is passed to ImGui directly instead of through MinHeight. button_height computes
    // the same value and must stay in step with it.
    const float height = std::max(ImGui::GetFrameHeight(), min_height());
    bool clicked = ImGui::Button(shown.c_str(), ImVec2(0, height));
    // take_click comes first, so a click queued for a button that has since been disabled is used
    // up here and doesn't press it once it is enabled again.
    if (recorder().take_click(current_window(), text) && item_enabled()) clicked = true;
    state_border();
    record(Kind::Button, text);
    return clicked;
}

bool wide_button(std::string_view text, bool enabled, float height, style::TextStyle text_style) {
    before_item();
    Disabled disabled(!enabled);
    IdScope scope(text);
    fonts::Scope font(text_style);
    const std::string shown = icons::to_display(text);
    // Fills the width that is left. The height is given in points and zoomed here, with no minimum
    // applied.
    bool clicked = ImGui::Button(shown.c_str(), ImVec2(-FLT_MIN, height * zoom()));
    if (recorder().take_click(current_window(), text) && item_enabled()) clicked = true;
    state_border();
    record(Kind::Button, text);
    return clicked;
}

bool hyperlink(std::string_view text, float width) {
    before_item();
    IdScope scope(text);
    ImGui::PushStyleColor(ImGuiCol_Text, style::to_vec4(style::HYPERLINK));
    // A width of 0 or less shows the text in full. Clicks and records use the full text in both
    // cases.
    const std::string shown = icons::to_display(width > 0 ? shorten(text, width) : text);
    ImGui::TextUnformatted(shown.c_str(), shown.c_str() + shown.size());
    // Plain text has no button behaviour in ImGui, so this reacts when the mouse goes down, while
    // a button reacts on release.
    bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    if (ImGui::IsItemHovered()) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y), max,
                                            style::to_u32(style::HYPERLINK), 1.0f);
    }
    if (recorder().take_click(current_window(), text) && item_enabled()) clicked = true;
    record(Kind::Hyperlink, text);
    ImGui::PopStyleColor();
    return clicked;
}

bool checkbox(std::string_view text, bool& value) {
    before_item();
    IdScope scope(text);
    const std::string shown = icons::to_display(text);
    bool toggled = ImGui::Checkbox(shown.c_str(), &value);
    // ImGui flips the value itself on a real click; a queued one has to do it here. Recording
    // comes after both, so the record shows the new state.
    if (recorder().take_click(current_window(), text) && item_enabled()) {
        value = !value;
        toggled = true;
    }
    state_border();
    record(Kind::Checkbox, text, value ? "true" : "false");
    return toggled;
}

bool combo(std::string_view id, std::string_view selected, const std::vector<std::string>& items,
           int& index) {
    std::vector<ComboItem> plain;
    plain.reserve(items.size());
    for (const std::string& item : items) plain.push_back({item, false});
    return combo(id, selected, plain, index, ComboStyle{});
}

// Returns true only when the index moves to another entry; picking the current one again gives
// false. The caller updates `selected`, which this call doesn't change.
bool combo(std::string_view id, std::string_view selected, const std::vector<ComboItem>& items,
           int& index, const ComboStyle& look) {
    before_item();
    bool changed = false;
    bool open = false;
    bool list_scrollbar = false;
    std::string shown;
    {
        MinHeight height;
        const std::string name = "##" + std::string(id);
        if (look.fill_width)
            ImGui::SetNextItemWidth(-FLT_MIN);
        else if (look.width > 0)
            ImGui::SetNextItemWidth(look.width);
        const ImGuiStyle& s = ImGui::GetStyle();
        // Taken before the list opens, because inside it the cursor belongs to the list's window.
        const float left = ImGui::GetCursorScreenPos().x;
        const float frame_width = ImGui::CalcItemWidth();
        // The closed text fits the frame beside its arrow.
        shown = shorten(selected, frame_width - ImGui::GetFrameHeight() - 2 * s.FramePadding.x);
        const std::string preview = icons::to_display(shown);
        // The open list: as high as ImGui's regular list at most, and at least the whole
        // pixels its entries need (see at_least_whole_pixels). ImGui keeps one list
        // window per popup depth, which holds the last frame's entries.
        const float list_max =
            (ImGui::GetFontSize() + s.ItemSpacing.y) * 8 - s.ItemSpacing.y + 2 * s.WindowPadding.y;
        // Eight lines with the spacing between them and the padding around them. A font of 14,
        // spacing of 4 and padding of 8 give 18 * 8 - 4 + 16 = 156.
        ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, list_max));
        {
            char list_name[16];
            // Has to match the name ImGui gives its combo lists, numbered by how many popups are
            // open around them. If it doesn't, no window is found and the list just isn't rounded
            // up.
            ImFormatString(list_name, IM_ARRAYSIZE(list_name), "##Combo_%02d",
                           GImGui->BeginPopupStack.Size);
            if (const ImGuiWindow* list = ImGui::FindWindowByName(list_name))
                at_least_whole_pixels(*list, s.WindowPadding.y);
        }
        if (look.selected_colour)
            ImGui::PushStyleColor(ImGuiCol_Text, style::to_vec4(*look.selected_colour));
        open = ImGui::BeginCombo(name.c_str(), preview.c_str());
        // Popped before the entries are drawn, so the colour applies to the closed text alone.
        if (look.selected_colour) ImGui::PopStyleColor();
        if (open) {
            if (items.empty() && !look.empty_text.empty()) {
                const std::string empty = icons::to_display(look.empty_text);
                ImGui::TextUnformatted(empty.c_str());
            }
            // The open list reaches from the combo to the viewport's right edge at most,
            // so it opens below the combo, whole; a long list scrolls.
            const ImGuiViewport* viewport = ImGui::GetMainViewport();
            const float right = viewport->WorkPos.x + viewport->WorkSize.x -
                                std::max(s.DisplaySafeAreaPadding.x, WINDOW_MARGIN * layer_zoom);
            // The width entries are shortened to. It is never based on less than the combo's own
            // width, even when the combo sits close to the right edge, and it leaves space for a
            // scroll bar.
            const float room =
                std::max(right - left, frame_width) - 2 * s.WindowPadding.x - s.ScrollbarSize;
            for (std::size_t i = 0; i < items.size(); ++i) {
                // The position goes into the ID, so entries with the same text, or shortened to
                // the same text, remain separate.
                ImGui::PushID(static_cast<int>(i));
                const TextStyle item_style = items[i].italic ? TextStyle::Oblique : TextStyle::Body;
                fonts::Scope font(item_style);
                const std::string item =
                    icons::to_display(shorten(items[i].text, room, item_style));
                if (ImGui::Selectable(item.c_str(), static_cast<int>(i) == index)) {
                    changed = static_cast<int>(i) != index;
                    index = static_cast<int>(i);
                }
                // Where each entry is drawn, so a window test can click it.
                record(Kind::ComboItem, items[i].text);
                ImGui::PopID();
            }
            // Must be read before EndCombo, while the list is still the current window.
            list_scrollbar = ImGui::GetCurrentWindow()->ScrollbarY;
            ImGui::EndCombo();
        }
    }
    // A queued choice works without opening the list. It is matched against the full text of the
    // entries, the first of equal ones wins, and a text that isn't among them is used up without
    // effect.
    if (auto choice = recorder().take_choice(id); choice && item_enabled()) {
        auto it = std::find_if(items.begin(), items.end(),
                               [&](const ComboItem& item) { return item.text == *choice; });
        if (it != items.end()) {
            int picked = static_cast<int>(it - items.begin());
            changed = picked != index;
            index = picked;
        }
    }
    state_border(open);
    // The index may be out of range, for example -1 for no selection; then the passed text is
    // recorded.
    const bool valid = index >= 0 && static_cast<std::size_t>(index) < items.size();
    // `selected` still holds the old text in the frame of a change, so the record takes the new
    // entry's text from the list.
    record(Kind::Combo, id, changed && valid ? items[index].text : std::string(selected),
           look.selected_colour);
    // The entries of an open list were recorded earlier, so the newest record is the combo's own
    // and gets these details.
    if (Recorder& r = recorder(); r.recording()) {
        r.last_items(items);
        r.last_scrollbar(list_scrollbar);
        r.last_shown(std::move(shown));
    }
    return changed;
}

bool text_field(std::string_view label, std::string& text, std::string_view hint) {
    return edit_field(Kind::TextField, label, text, hint, 0);
}

bool password_field(std::string_view label, std::string& text, std::string_view hint) {
    return edit_field(Kind::PasswordField, label, text, hint, ImGuiInputTextFlags_Password);
}

bool slider(std::string_view label, int& value, int min, int max) {
    before_item();
    IdScope scope(label);
    bool changed = false;
    {
        MinHeight height;
        const std::string shown = icons::to_display(label);
        changed = ImGui::SliderInt(shown.c_str(), &value, min, max);
    }
    state_border();
    record(Kind::Slider, label, std::to_string(value));
    return changed;
}

// Two ImGui items act as one widget: a slider without text, and a field showing the value as
// `shown`. Typed text goes through `parse`, whose result is stored as it is, without being clamped
// here.
bool fraction_slider(std::string_view label, double& value, std::string_view shown,
                     const std::function<double(std::string_view)>& parse) {
    before_item();
    IdScope scope(label);
    bool changed = false;
    {
        MinHeight height;
        const std::string id = "##" + std::string(label);
        // SliderScalar takes its limits by pointer and in the type of the value, hence named
        // doubles.
        static constexpr double MIN = 0.0, MAX = 1.0;
        ImGui::SetNextItemWidth(200 * layer_zoom);
        // The text is drawn by the field beside it, which alone takes typing.
        changed = ImGui::SliderScalar(id.c_str(), ImGuiDataType_Double, &value, &MIN, &MAX, "",
                                      ImGuiSliderFlags_NoInput);
        state_border();
        record(Kind::Slider, label, std::string(shown));

        // While the field is being edited it keeps its own text; otherwise it shows
        // the value's.
        static std::string editing;
        static ImGuiID editing_id = 0;
        ImGui::SameLine();
        const std::string field = id + "_text";
        // Computed under the same ID stack as the InputText below, so it equals the ID ImGui gives
        // the field. A push between the two would break the comparison with the active item.
        const ImGuiID field_id = ImGui::GetID(field.c_str());
        std::string current(shown);
        std::string* text = &current;
        if (ImGui::GetActiveID() == field_id) {
            // In the first frame the field is seen active, the buffer starts from the value's
            // text. Later frames leave it alone, so what has been typed isn't overwritten by the
            // formatted value.
            if (editing_id != field_id) {
                editing = current;
                editing_id = field_id;
            }
            text = &editing;
        }
        ImGui::PushStyleColor(ImGuiCol_FrameBg, style::to_vec4(style::DARKEST_FILL));
        ImGui::SetNextItemWidth(80 * layer_zoom);
        const bool entered =
            ImGui::InputText(field.c_str(), text, ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::PopStyleColor();
        // Enter and leaving the field after an edit both commit. The pointer test makes sure the
        // text comes from the editing buffer and not from the temporary copy of the shown value.
        if ((entered || ImGui::IsItemDeactivatedAfterEdit()) && text == &editing) {
            value = parse(editing);
            changed = true;
        }
        // Forgets the field once it is no longer active, after the commit above has used the
        // buffer. The next edit then starts from the current value.
        if (ImGui::GetActiveID() != field_id && editing_id == field_id) editing_id = 0;
        state_border();
    }
    if (auto typed = recorder().take_typed(label); typed && item_enabled()) {
        value = parse(*typed);
        changed = true;
    }
    return changed;
}

void image(std::string_view label, ImTextureID texture, ImVec2 size) {
    before_item();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Starts the image on a whole pixel, 10.4 becoming 10, so its texels line up with the screen's
    // pixels instead of falling between them.
    ImGui::SetCursorScreenPos(ImVec2(std::round(at.x), std::round(at.y)));
    ImGui::Image(texture, size);
    record(Kind::Image, label);
}

void progress_bar(float fraction, std::string_view overlay) {
    before_item();
    // Clamping would let NaN through, as all comparisons with it are false, so it is turned into 0
    // first. After that 1.5 becomes 1 and -0.2 becomes 0.
    if (std::isnan(fraction)) fraction = 0;
    fraction = std::clamp(fraction, 0.0f, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, style::to_vec4(style::DARKEST_FILL));
    const std::string text(overlay);
    ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 0), text.c_str());
    ImGui::PopStyleColor();
    record(Kind::ProgressBar, overlay, fmt::format("{}", fraction));
}

void separator() {
    // Vertical between the widgets of a row, where it takes a place like any other item, and
    // horizontal across the window elsewhere. It isn't recorded.
    if (in_row) {
        before_item();
        ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    } else {
        ImGui::Separator();
    }
}

void space(float points) {
    before_item();
    const float d = points * layer_zoom;
    // The gap runs along the row, or down the window outside one. ImGui's item spacing comes on
    // top of it.
    ImGui::Dummy(in_row ? ImVec2(d, 0) : ImVec2(0, d));
}

// The largest size a window may take, with the margin kept on both sides: at zoom 1, a work area
// of 800 by 600 gives 784 by 584. At least 1 is returned so that a tiny viewport never yields zero
// or a negative size.
ImVec2 window_room() {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const float margin = 2 * WINDOW_MARGIN * layer_zoom;
    return ImVec2(std::max(viewport->WorkSize.x - margin, 1.0f),
                  std::max(viewport->WorkSize.y - margin, 1.0f));
}

float content_room() {
    const ImGuiStyle& s = ImGui::GetStyle();
    // Space for a scroll bar is always taken off, so content laid out to this width still fits
    // when one appears.
    return std::max(window_room().x - 2 * s.WindowPadding.x - s.ScrollbarSize, 1.0f);
}

void centre_next_window(float min_width) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 room = window_room();
    // The position applies only when the window appears, so the player can move it afterwards.
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // The minimum width is held to the room, so it can't exceed the maximum on a small viewport.
    ImGui::SetNextWindowSizeConstraints(ImVec2(std::min(min_width, room.x), 0), room);
}

void centre_next_window_fixed(float width) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    const ImVec2 room = window_room();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    // ImGui floors the width: a whole one keeps all the room the content was given.
    ImGui::SetNextWindowSize(ImVec2(std::min(std::ceil(width), std::floor(room.x)), 0),
                             ImGuiCond_Always);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), room);
}

// Returns the text unchanged if it fits, otherwise cuts its middle out. The width is that of the
// displayed form in the given style, so the result must be drawn in that same style.
std::string shorten(std::string_view text, float width, TextStyle text_style) {
    fonts::Scope font(text_style);
    if (shown_width(text) <= width) return std::string(text);
    static constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // …
    const std::vector<std::size_t> starts = char_starts(text);
    const std::size_t count = starts.size();
    // Keeps `kept` characters, the first half before the ellipsis and the rest after.
    const auto with = [&](std::size_t kept) {
        // An odd character goes to the head: keeping 5 of "ABCDEFGH" gives a head of 3 and a tail
        // of 2, "ABC…GH".
        const std::size_t head = (kept + 1) / 2, tail = kept / 2;
        std::string out(text.substr(0, head < count ? starts[head] : text.size()));
        out += ELLIPSIS;
        if (tail > 0) out += text.substr(starts[count - tail]);
        return out;
    };
    // Searches for the largest number of characters that fits. With 8 of which 5 fit, it tries 4,
    // then 6, then 5. Rounding mid up is needed for the loop to end when lo and hi are neighbours.
    // If nothing fits, 0 remains and the result is the ellipsis alone, even if that is wider than
    // asked; an empty text ends up there too when the width is negative.
    std::size_t lo = 0, hi = count == 0 ? 0 : count - 1;
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        if (shown_width(with(mid)) <= width)
            lo = mid;
        else
            hi = mid - 1;
    }
    return with(lo);
}

// A negative wrap width measures the text without wrapping.
ImVec2 text_size(std::string_view text, float wrap_width, TextStyle text_style) {
    fonts::Scope font(text_style);
    const std::string shown = icons::to_display(text);
    return ImGui::CalcTextSize(shown.c_str(), shown.c_str() + shown.size(), false, wrap_width);
}

float button_width(std::string_view text) {
    return text_size(text, -1.0f, TextStyle::Button).x + 2 * ImGui::GetStyle().FramePadding.x;
}

float button_height() {
    // The frame height depends on the current font, so the button's font must be in place before
    // it is read.
    fonts::Scope font(TextStyle::Button);
    return std::max(ImGui::GetFrameHeight(), min_height());
}

float checkbox_width(std::string_view text) {
    const ImGuiStyle& s = ImGui::GetStyle();
    // ImGui's checkbox is a square of the frame's height, a gap, and then the label.
    return ImGui::GetFrameHeight() + s.ItemInnerSpacing.x + text_size(text).x;
}

float combo_width(std::string_view text) {
    // As the combo measures its room: the frame at the look's minimum height, whose
    // arrow is a square; in whole pixels with some to spare, as item widths are floored.
    MinHeight height;
    const ImGuiStyle& s = ImGui::GetStyle();
    // The reverse of the subtraction in combo. A text of 100.2 with a frame height of 28 and
    // padding of 6 gives 140.7, rounded up to 141, which leaves 101 for the text, so it isn't
    // shortened.
    return std::ceil(shown_width(text) + ImGui::GetFrameHeight() + 2 * s.FramePadding.x + 0.5f);
}

void centre_next(float width) {
    const float left = ImGui::GetContentRegionAvail().x;
    // With 300 left and a width of 100 the cursor moves 100 to the right. Something as wide as the
    // space or wider stays at the left edge instead of moving out of it.
    if (left > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (left - width) / 2);
}

}  // namespace launcher::app::widgets
