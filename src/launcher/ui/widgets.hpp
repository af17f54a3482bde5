// The thin widget layer every window and panel draws with.
//
// Each widget calls Dear ImGui and, while recording is on, writes down what it
// drew (window, kind, the exact label, enabled, colour, rectangle), so panel logic
// can be tested headless: a test draws a frame, reads it, and clicks by label.
// The layer also gives repeated labels stable IDs (two "+" buttons in one window),
// draws icon characters as the launcher's own glyphs, and applies the look's
// minimum widget height and state borders.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "launcher/ui/style.hpp"

namespace launcher::app::widgets {

enum class Kind {
    Window,
    Label,
    Button,
    Combo,
    Checkbox,
    TextField,
    PasswordField,
    Slider,
    Hyperlink,
    Image,
    ProgressBar,
    ComboItem,  // an entry of a combo box's open list (only while it is open)
};
std::string_view kind_name(Kind kind);

// One entry of a combo box's list.
struct ComboItem {
    std::string text;
    bool italic = false;
    bool operator==(const ComboItem&) const = default;
};

struct Recorded {
    std::string window;  // the title of the window it sits in; a window records its own
    Kind kind = Kind::Label;
    std::string label;  // exactly as the caller gave it, without an "##id" part
    bool enabled = true;
    style::Rgb colour;  // the text colour it was drawn with
    ImVec2 min{};       // rectangle in screen points
    ImVec2 max{};
    // Combo: the selected text; text fields: their content; check box: "true" or
    // "false"; slider: the value; progress bar: the fraction.
    std::string value;
    // Combo: its list.
    std::vector<ComboItem> items;
    // Window: it drew a vertical scroll bar; combo: its open list did.
    bool scrollbar = false;
    // Combo: the closed text as shown (shortened where it does not fit).
    std::string shown;
};

class Recorder {
  public:
    // Starts afresh: nothing recorded or pending from an earlier GUI context stays.
    void start() {
        on_ = true;
        frame_number_ = -1;
        widgets_.clear();
        clicks_.clear();
        choices_.clear();
        typed_.clear();
    }
    void stop() { on_ = false; }
    bool recording() const { return on_; }

    // The widgets of the current frame (the last one drawn, until the next begins).
    std::vector<Recorded> frame() const;
    // The first recorded widget with that label (and kind), or null.
    const Recorded* find(std::string_view label, std::optional<Kind> kind = {}) const;

    // Makes the widget with this label (in that window, when one is given) report a
    // click in the next frame. False when the current frame has no such enabled widget.
    bool click(std::string_view label, std::string_view window = {});
    // Makes the combo box with this id pick the item with this text next frame.
    void choose(std::string_view combo_id, std::string_view item);
    // Makes the text field with this label take this text next frame.
    void type(std::string_view label, std::string_view text);

    // The layer's side.
    void add(Recorded r);
    void last_items(const std::vector<ComboItem>& items);
    void last_scrollbar(bool drawn);
    void last_shown(std::string shown);
    bool take_click(std::string_view window, std::string_view label);
    std::optional<std::string> take_choice(std::string_view combo_id);
    std::optional<std::string> take_typed(std::string_view label);

  private:
    struct Pending {
        std::string window, key, value;
    };
    std::optional<std::string> take(std::vector<Pending>& list, std::string_view window,
                                    std::string_view key);

    bool on_ = false;
    int frame_number_ = -1;
    std::vector<Recorded> widgets_;
    std::vector<Pending> clicks_, choices_, typed_;
};

// The one recorder (ImGui itself has one current context).
Recorder& recorder();

// Writes the current frame's widgets to `path` (replaced whole): a line "frame", tab,
// the frame's number, then one line per widget: kind, window, label, enabled (0/1),
// min x, min y, max x, max y, r, g, b, scroll bar (0/1), value, separated by tabs.
void write_frame(const std::string& path);

// The GUI zoom the layer scales its own sizes by (the minimum widget height, spaces).
void set_zoom(float zoom);
float zoom();

// A window titled `title`; `id` keeps its identity when the title changes with the
// language. `open` gives it a close button. Always pair with end_window.
bool begin_window(std::string_view title, std::string_view id, bool* open = nullptr,
                  ImGuiWindowFlags flags = 0);
void end_window();

// A horizontal row: the widgets drawn while it lives sit side by side.
class Row {
  public:
    Row();
    ~Row();
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;

  private:
    bool outer_in_row_ = false;
    bool outer_first_ = true;
};

// Everything drawn while it lives is shown disabled and cannot be used.
class Disabled {
  public:
    explicit Disabled(bool disabled = true);
    ~Disabled();
    Disabled(const Disabled&) = delete;
    Disabled& operator=(const Disabled&) = delete;

  private:
    bool on_;
};

void label(std::string_view text, std::optional<style::Rgb> colour = {},
           style::TextStyle text_style = style::TextStyle::Body);
// A label whose lines, wrapped to the room left, each sit in the middle of it (outside
// a row).
void centred_label(std::string_view text);
// A one-line label no wider than `width` points: shortened when the text is longer.
// It records the whole text as its label and what it shows as its value.
void fitted_label(std::string_view text, float width, std::optional<style::Rgb> colour = {});
void heading(std::string_view text);
// True when clicked.
bool button(std::string_view text, bool enabled = true);
// A button as wide as the space left and `height` points high (before the zoom),
// its text in `text_style`.
bool wide_button(std::string_view text, bool enabled, float height, style::TextStyle text_style);
// Text in the hyperlink colour, underlined while hovered; true when clicked. With a
// `width` (points), the text shown is shortened to it; the caller still has it whole.
bool hyperlink(std::string_view text, float width = 0);
// True when the box was toggled.
bool checkbox(std::string_view text, bool& value);
// A combo box whose closed text is `selected`; true when `index` changed.
bool combo(std::string_view id, std::string_view selected, const std::vector<std::string>& items,
           int& index);
// The same with items in italics where asked, the closed text in `selected_colour`,
// `empty_text` as the open list's only line when there are no items, and as wide as
// the space left when `fill_width`.
// Texts too long for the combo or for the room beside it are shown shortened (the
// selection and the recorder keep them whole).
struct ComboStyle {
    std::optional<style::Rgb> selected_colour;
    std::string_view empty_text;
    bool fill_width = false;
    float width = 0;  // points after the zoom; 0 leaves ImGui's default
};
bool combo(std::string_view id, std::string_view selected, const std::vector<ComboItem>& items,
           int& index, const ComboStyle& look);
// True when the text changed.
bool text_field(std::string_view label, std::string& text, std::string_view hint = {});
bool password_field(std::string_view label, std::string& text, std::string_view hint = {});
bool slider(std::string_view label, int& value, int min, int max);
// A slider over 0..1 with `shown` (the value's text) beside it in an editable field.
// True when the value changed: dragged, or text typed into the field (taken on Enter
// or when the field is left) read back through `parse`.
bool fraction_slider(std::string_view label, double& value, std::string_view shown,
                     const std::function<double(std::string_view)>& parse);
// Drawn at whole pixels, so a pixel-exact image stays sharp.
void image(std::string_view label, ImTextureID texture, ImVec2 size);
// As wide as the space left; a fraction that is not a number is drawn as empty.
void progress_bar(float fraction, std::string_view overlay);
void separator();
// Empty space of `points` (before the zoom) in the layout direction.
void space(float points);

// Sizes and places for windows that must stay inside the launcher's window.

// The largest outer size of a floating window: the viewport less a margin all round.
ImVec2 window_room();
// The widest content such a window holds (its inner margins and a scroll bar off).
float content_room();
// The next window opens at the viewport's centre, at least `min_width` wide and never
// larger than the room (a window that cannot show all its content scrolls).
void centre_next_window(float min_width = 0);
// The next window opens at the viewport's centre with this outer width; its height
// follows its content.
void centre_next_window_fixed(float width);

// `text` as it fits `width` points in `text_style`: whole when it fits, else its
// start and end around an ellipsis (split between characters, never inside one).
std::string shorten(std::string_view text, float width,
                    style::TextStyle text_style = style::TextStyle::Body);
ImVec2 text_size(std::string_view text, float wrap_width = -1.0f,
                 style::TextStyle text_style = style::TextStyle::Body);
float button_width(std::string_view text);
float button_height();
float checkbox_width(std::string_view text);
// The width of a combo box whose closed text `text` shows whole.
float combo_width(std::string_view text);
// The next item (outside a row), `width` points wide, sits in the middle of the line.
void centre_next(float width);

}  // namespace launcher::app::widgets
