// What the native window is opened with, and the commands that change it later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace launcher::app {

// 8-bit RGBA, rows top to bottom.
struct IconData {
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};

struct ViewportDescription {
    std::string title;
    int width = 0;  // inner size, in points
    int height = 0;
    bool resizable = true;
    // Placed so that the inner area is centred on the primary monitor.
    bool centered = true;
    std::optional<IconData> icon;
};

// A rectangle in screen points.
struct Rect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    bool operator==(const Rect&) const = default;
};

// A change to the native window, applied by the GUI thread at the start of a frame.
struct ViewportCommand {
    enum class Kind { OuterPosition, InnerSize, Resizable, Title, Visible, Focus, Close };
    Kind kind = Kind::Focus;
    float x = 0;  // position or size
    float y = 0;
    bool flag = false;  // resizable, visible
    std::string text;   // title

    static ViewportCommand make(Kind kind, float x = 0, float y = 0, bool flag = false,
                                std::string text = {}) {
        ViewportCommand c;
        c.kind = kind;
        c.x = x;
        c.y = y;
        c.flag = flag;
        c.text = std::move(text);
        return c;
    }
    static ViewportCommand outer_position(float x, float y) {
        return make(Kind::OuterPosition, x, y);
    }
    static ViewportCommand inner_size(float w, float h) { return make(Kind::InnerSize, w, h); }
    static ViewportCommand resizable(bool on) { return make(Kind::Resizable, 0, 0, on); }
    static ViewportCommand title(std::string t) {
        return make(Kind::Title, 0, 0, false, std::move(t));
    }
    static ViewportCommand visible(bool on) { return make(Kind::Visible, 0, 0, on); }
    static ViewportCommand focus() { return make(Kind::Focus); }
    static ViewportCommand close() { return make(Kind::Close); }

    bool operator==(const ViewportCommand&) const = default;
};

// "InnerSize(670, 450)" and the like, for logs and test failures.
std::string describe(const ViewportCommand& command);

}  // namespace launcher::app
