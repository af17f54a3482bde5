/*
 * Draws a small set of icons as strokes and puts them into ImGui fonts as private-use glyphs.
 * Before the atlas is built, a square is reserved per icon and font and remembered in a shared
 * list; after the build, the list is walked, each square is filled with antialiased strokes, and
 * the list is emptied. Label rewriting uses the same icon table, so the code points it writes are
 * the ones that were reserved.
 */
#include "launcher/ui/icons.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace launcher::app::icons {

namespace {

struct Point {
    float x, y;
};
// A polyline in a unit square (y down) and its width.
struct Stroke {
    std::vector<Point> points;
    float width;
};

// Samples an ellipse at 25 points, both ends included. Subtracting the sine makes growing angles
// run counterclockwise on screen although y points down: with centre (0.5, 0.5) and radius 0.32,
// 90 degrees gives (0.5, 0.18), the top.
std::vector<Point> arc(Point c, float rx, float ry, float from_deg, float to_deg) {
    std::vector<Point> points;
    constexpr int STEPS = 24;
    for (int i = 0; i <= STEPS; ++i) {
        float a = (from_deg + (to_deg - from_deg) * i / STEPS) * std::numbers::pi_v<float> / 180;
        points.push_back({c.x + rx * std::cos(a), c.y - ry * std::sin(a)});
    }
    return points;
}

std::vector<Stroke> plus() {
    return {{{{0.5f, 0.16f}, {0.5f, 0.84f}}, 0.15f}, {{{0.16f, 0.5f}, {0.84f, 0.5f}}, 0.15f}};
}

std::vector<Stroke> refresh() {
    constexpr float W = 0.09f;
    std::vector<Stroke> s;
    auto body = arc({0.5f, 0.5f}, 0.32f, 0.32f, 60, 330);
    // The head sits at the arc's end and points the way it turns.
    Point end = body.back(), before = body[body.size() - 2];
    // The arc's last step, scaled to length 1, stands in for its direction at the end.
    float dx = end.x - before.x, dy = end.y - before.y, len = std::hypot(dx, dy);
    dx /= len;
    dy /= len;
    // Turns the reversed direction by deg and walks 0.2 from the tip. Calling it with 40 and -40
    // gives the two barbs, symmetric about the arc's direction.
    const auto back = [&](float deg) {
        float a = deg * std::numbers::pi_v<float> / 180;
        float bx = -(dx * std::cos(a) - dy * std::sin(a)),
              by = -(dx * std::sin(a) + dy * std::cos(a));
        return Point{end.x + 0.2f * bx, end.y + 0.2f * by};
    };
    s.push_back({std::move(body), W});
    s.push_back({{back(40), end, back(-40)}, W});
    return s;
}

std::vector<Stroke> trash() {
    constexpr float W = 0.08f;
    return {
        {{{0.16f, 0.26f}, {0.84f, 0.26f}}, W},
        {{{0.39f, 0.26f}, {0.42f, 0.13f}, {0.58f, 0.13f}, {0.61f, 0.26f}}, W},
        {{{0.25f, 0.34f}, {0.31f, 0.87f}, {0.69f, 0.87f}, {0.75f, 0.34f}}, W},
        {{{0.43f, 0.43f}, {0.44f, 0.77f}}, W},
        {{{0.57f, 0.43f}, {0.56f, 0.77f}}, W},
    };
}

std::vector<Stroke> folder() {
    constexpr float W = 0.08f;
    return {
        {{{0.9f, 0.46f},
          {0.9f, 0.32f},
          {0.47f, 0.32f},
          {0.39f, 0.21f},
          {0.1f, 0.21f},
          {0.1f, 0.82f},
          {0.86f, 0.82f}},
         W},
        {{{0.1f, 0.82f}, {0.25f, 0.47f}, {0.98f, 0.47f}, {0.86f, 0.82f}}, W},
    };
}

std::vector<Stroke> globe() {
    constexpr float W = 0.065f;
    // Half the width of the outer circle at 0.19 above or below its centre: sqrt(0.1444 - 0.0361)
    // is about 0.329. The lines at y 0.31 and 0.69 thus run from about 0.171 to 0.829 and end on
    // the circle.
    const float chord = std::sqrt(0.38f * 0.38f - 0.19f * 0.19f);
    return {
        {arc({0.5f, 0.5f}, 0.38f, 0.38f, 0, 360), W},
        {arc({0.5f, 0.5f}, 0.16f, 0.38f, 0, 360), W},
        {{{0.12f, 0.5f}, {0.88f, 0.5f}}, W},
        {{{0.5f - chord, 0.31f}, {0.5f + chord, 0.31f}}, W},
        {{{0.5f - chord, 0.69f}, {0.5f + chord, 0.69f}}, W},
    };
}

struct Icon {
    std::string_view text;
    ImWchar glyph;
    std::vector<Stroke> (*strokes)();
};

// The array is static, so the Icon pointers kept in the reserved list stay valid between calls.
const std::array<Icon, 5>& table() {
    static const std::array<Icon, 5> icons{{
        {"📂", 0xE000, folder},
        {"🔄", 0xE001, refresh},
        {"🗑", 0xE002, trash},
        {"🌐", 0xE003, globe},
        {"➕", 0xE004, plus},
    }};
    return icons;
}

// Right only for code points from 0x800 to 0xFFFF. For example, 0xE001 becomes the bytes EE 80 81.
void append_utf8(std::string& out, ImWchar c) {
    // Private-use code points are three bytes.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
}

float segment_distance(Point p, Point a, Point b) {
    float vx = b.x - a.x, vy = b.y - a.y, wx = p.x - a.x, wy = p.y - a.y;
    float len2 = vx * vx + vy * vy;
    // The position of the nearest point along the segment, held between its ends so that strokes
    // get round caps. A segment of zero length uses its single point instead of dividing by zero.
    float t = len2 > 0 ? std::clamp((wx * vx + wy * vy) / len2, 0.0f, 1.0f) : 0.0f;
    return std::hypot(wx - t * vx, wy - t * vy);
}

// Links a rectangle's index in the atlas to the icon to paint there. The index has a meaning only
// in the atlas that returned it.
struct Reserved {
    int rect;
    const Icon* icon;
};
std::vector<Reserved>& reserved() {
    static std::vector<Reserved> list;
    return list;
}

}  // namespace

std::string to_display(std::string_view label) {
    constexpr std::string_view VARIATION = "\xEF\xB8\x8F";  // U+FE0F
    std::string out;
    // Enough for the whole result: each icon's text takes at least the three bytes of its
    // replacement.
    out.reserve(label.size());
    std::size_t i = 0;
    while (i < label.size()) {
        const Icon* hit = nullptr;
        for (const Icon& icon : table())
            if (label.substr(i, icon.text.size()) == icon.text) hit = &icon;
        if (hit == nullptr) {
            // Copying single bytes keeps other UTF-8 text intact, since an icon's first byte
            // cannot occur inside another character.
            out += label[i++];
            continue;
        }
        append_utf8(out, hit->glyph);
        i += hit->text.size();
        // At the end of the label, i equals its size; substr then returns an empty view, which
        // does not match.
        if (label.substr(i, VARIATION.size()) == VARIATION) i += VARIATION.size();
    }
    return out;
}

// Needs the exact text, so an icon followed by a variation selector gives 0.
ImWchar glyph_for(std::string_view icon) {
    for (const Icon& i : table())
        if (i.text == icon) return i.glyph;
    return 0;
}

void reserve_glyphs(ImFontAtlas& atlas, ImFont* font, float size) {
    // A square of nine tenths of the font size, at least 4 pixels. At 11.05 pixels the side is 10,
    // the advance is 12, and the offset is 1 across and round(0.525) = 1 down, which leaves a free
    // pixel on both sides.
    const int side = std::max(4, static_cast<int>(std::lround(size * 0.9f)));
    for (const Icon& icon : table()) {
        int rect = atlas.AddCustomRectFontGlyph(font, icon.glyph, side, side,
                                                static_cast<float>(side) + 2.0f,
                                                ImVec2(1.0f, std::round((size - side) / 2)));
        reserved().push_back({rect, &icon});
    }
}

void draw_glyphs(ImFontAtlas& atlas) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // Painting goes into the one-byte-per-pixel texture. ImGui derives its RGBA copy from this one
    // and keeps it, so strokes painted after that would not show.
    atlas.GetTexDataAsAlpha8(&pixels, &width, &height);
    if (pixels == nullptr) return;
    for (const Reserved& r : reserved()) {
        const ImFontAtlasCustomRect* rect = atlas.GetCustomRectByIndex(r.rect);
        // A rectangle that was not packed has no place in the texture to write to.
        if (rect == nullptr || !rect->IsPacked()) continue;
        const float side = rect->Width;
        const std::vector<Stroke> strokes = r.icon->strokes();
        for (int y = 0; y < rect->Height; ++y) {
            for (int x = 0; x < rect->Width; ++x) {
                // The pixel's centre in the unit square the strokes are defined in.
                Point p{(x + 0.5f) / side, (y + 0.5f) / side};
                float coverage = 0;
                for (const Stroke& s : strokes) {
                    for (std::size_t k = 1; k < s.points.size(); ++k) {
                        float d = segment_distance(p, s.points[k - 1], s.points[k]);
                        // One pixel of soft edge around the stroke.
                        coverage = std::max(
                            coverage, std::clamp((s.width / 2 - d) * side + 0.5f, 0.0f, 1.0f));
                    }
                }
                pixels[(rect->Y + y) * width + rect->X + x] =
                    static_cast<unsigned char>(std::lround(coverage * 255));
            }
        }
    }
    reserved().clear();
}

}  // namespace launcher::app::icons
