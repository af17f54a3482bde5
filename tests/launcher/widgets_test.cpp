// The widget layer headless: what it records, clicks by label, stable IDs, the
// look it applies, and the fonts with Cyrillic and the launcher's icons.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "launcher/ui/fonts.hpp"
#include "launcher/ui/icons.hpp"
#include "launcher/ui/style.hpp"
#include "launcher/ui/widgets.hpp"
#include "shared/base/text.hpp"
#include "support/headless_gui.hpp"

namespace {

using namespace launcher::app;
using style::Rgb;
using widgets::Kind;
using widgets::Recorded;
using widgets::recorder;

TEST(WidgetRecorderTest, RecordsEachWidgetOfTheFrame) {
    test_support::HeadlessGui gui;
    // The checkbox, combo and text field work on the caller's variables, so these are declared
    // outside the frame and outlive it.
    bool check = true;
    std::string name = "Steve";
    int index = 1;
    const std::vector<std::string> items{"a", "b"};
    gui.frame([&] {
        widgets::begin_window("Settings", "settings");
        widgets::label("plain");
        widgets::label("Ready", Rgb{121, 181, 138});
        {
            // The row lasts as long as this object. The braces end it after the two buttons, so
            // the checkbox starts on a line of its own.
            widgets::Row row;
            widgets::button("Go");
            widgets::button("Stop", false);
        }
        widgets::checkbox("Hide", check);
        widgets::combo("instances", "b", items, index);
        widgets::text_field("nickname", name);
        widgets::end_window();
    });
    const auto frame = recorder().frame();
    // Kind, label and window are joined into one string per widget, so a single comparison covers
    // what was drawn, in which order and in which window.
    std::vector<std::string> seen;
    for (const auto& w : frame)
        seen.push_back(std::string(widgets::kind_name(w.kind)) + ":" + w.label + "@" + w.window);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "window:Settings@Settings", "label:plain@Settings", "label:Ready@Settings",
                        "button:Go@Settings", "button:Stop@Settings", "checkbox:Hide@Settings",
                        "combo:instances@Settings", "text_field:nickname@Settings"}));
    // A label without a colour is recorded with the style's text colour, the same 198, 205, 213
    // that StyleTest expects for ImGuiCol_Text.
    EXPECT_EQ(recorder().find("plain")->colour, (Rgb{198, 205, 213}));
    EXPECT_EQ(recorder().find("Ready")->colour, (Rgb{121, 181, 138}));
    EXPECT_TRUE(recorder().find("Go")->enabled);
    EXPECT_FALSE(recorder().find("Stop")->enabled);
    // Values are recorded as text whatever their type, so a ticked box reads "true".
    EXPECT_EQ(recorder().find("Hide")->value, "true");
    EXPECT_EQ(recorder().find("instances")->value, "b");
    EXPECT_EQ(recorder().find("nickname")->value, "Steve");
    // A row puts its widgets side by side.
    const auto* go = recorder().find("Go");
    const auto* stop = recorder().find("Stop");
    EXPECT_EQ(go->min.y, stop->min.y);
    EXPECT_GT(stop->min.x, go->max.x);
    // Buttons are at least the look's minimum height.
    EXPECT_GE(go->max.y - go->min.y, style::MIN_WIDGET_HEIGHT * style::ZOOM - 0.01f);

    // The next frame has its own list.
    gui.frame([&] { widgets::label("alone"); });
    // The label is drawn without begin_window, so there is no window record beside it and the
    // count is one.
    ASSERT_EQ(recorder().frame().size(), 1u);
}

// Clicks, choices and typed text are asked for between frames and carried out by the widgets in
// the next one. The test therefore goes in rounds: draw, ask, draw again, compare.
TEST(WidgetRecorderTest, ClicksByLabelReachOnlyThatWidget) {
    test_support::HeadlessGui gui;
    std::vector<std::string> clicked;
    bool check = false;
    int index = 0;
    std::string text;
    const std::vector<std::string> items{"English", "Русский"};
    const auto draw = [&] {
        gui.frame([&] {
            widgets::begin_window("One", "one");
            // Two buttons with one label: each keeps an ID of its own.
            if (widgets::button("+")) clicked.push_back("one:+ first");
            if (widgets::button("+")) clicked.push_back("one:+ second");
            if (widgets::button("Off", false)) clicked.push_back("one:Off");
            if (widgets::hyperlink("docs")) clicked.push_back("one:docs");
            widgets::checkbox("Hide", check);
            // The closed text is looked up from index at the moment of the call, so a choice made
            // inside this call shows in what is passed from the next frame on.
            widgets::combo("lang", items[index], items, index);
            widgets::text_field("url", text);
            widgets::end_window();
            widgets::begin_window("Two", "two");
            if (widgets::button("+")) clicked.push_back("two:+");
            widgets::end_window();
        });
    };
    // A first frame has to be drawn before any click, because click() reports whether the widget
    // is there and enabled.
    draw();
    // "+" is drawn three times in the two windows. Naming the window picks the one in "Two", and
    // the list below shows that neither button of "One" was pressed.
    ASSERT_TRUE(recorder().click("+", "Two"));
    EXPECT_FALSE(recorder().click("Off")) << "a disabled widget cannot be clicked";
    EXPECT_FALSE(recorder().click("missing"));
    draw();
    EXPECT_EQ(clicked, (std::vector<std::string>{"two:+"}));

    clicked.clear();
    // Four requests wait together for one frame, which checks that each widget takes its own and
    // leaves the others alone.
    ASSERT_TRUE(recorder().click("docs"));
    ASSERT_TRUE(recorder().click("Hide"));
    recorder().choose("lang", "Русский");
    recorder().type("url", "http://127.0.0.1/m.json");
    draw();
    EXPECT_EQ(clicked, (std::vector<std::string>{"one:docs"}));
    EXPECT_TRUE(check);
    EXPECT_EQ(index, 1);
    EXPECT_EQ(text, "http://127.0.0.1/m.json");
    // The combo was called with "English" in this frame, as index was still 0, and changed index
    // to 1 while drawing. The recorded value is the one after the choice.
    EXPECT_EQ(recorder().find("lang")->value, "Русский");

    // Nothing pending is left for later frames.
    clicked.clear();
    // A click still pending would add "docs" again here and would turn the checkbox back off.
    draw();
    EXPECT_TRUE(clicked.empty());
    EXPECT_TRUE(check);
}

TEST(WidgetRecorderTest, RepeatedLabelsGetDistinctStableIds) {
    test_support::HeadlessGui gui;
    std::vector<ImGuiID> ids;
    gui.frame([&] {
        widgets::begin_window("W", "w");
        // ImGui makes an ID from the label, so two equal labels in one window would share one and
        // clicks could go to the wrong button. GetItemID must directly follow the button, as it
        // gives the ID of the last item.
        for (int i = 0; i < 2; ++i) {
            widgets::button("🗑");
            ids.push_back(ImGui::GetItemID());
        }
        widgets::end_window();
    });
    gui.frame([&] {
        widgets::begin_window("W", "w");
        widgets::button("🗑");
        // This third ID comes from a frame with a single such button. It has to equal the first
        // one, so the number of repeats must not change the ID of the first use.
        ids.push_back(ImGui::GetItemID());
        widgets::end_window();
    });
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(ids[0], ids[2]) << "the first use keeps its ID from frame to frame";

    // A window whose title changes with the language stays the same window.
    ImGuiID english = 0, russian = 0;
    gui.frame([&] {
        widgets::begin_window("Settings", "settings");
        // The ID is read between begin_window and end_window, while the window is the current one.
        // It has to depend on the second argument alone, or a change of language would lose the
        // window's position and state.
        english = ImGui::GetCurrentWindow()->ID;
        widgets::end_window();
    });
    gui.frame([&] {
        widgets::begin_window("Настройки", "settings");
        russian = ImGui::GetCurrentWindow()->ID;
        widgets::end_window();
    });
    EXPECT_EQ(english, russian);
    // The recorder goes by the visible title, so tests look a window up by the text in the current
    // language and not by its ID.
    EXPECT_EQ(recorder().find("Настройки", Kind::Window)->label, "Настройки");
}

// A window centred as the launcher's are: 360 wide, or as wide as its content.
void begin_centred(const std::string& title, const std::string& id, bool fixed_width) {
    // The centring call prepares the next window begun, so it must stay ahead of begin_window
    // below.
    if (fixed_width)
        widgets::centre_next_window_fixed(360);
    else
        widgets::centre_next_window();
    // A fixed width goes with NoResize. Otherwise AlwaysAutoResize lets ImGui fit the window to
    // its content, so the tests cover both ways a window gets its size.
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
        (fixed_width ? ImGuiWindowFlags_NoResize : ImGuiWindowFlags_AlwaysAutoResize);
    bool open = true;
    widgets::begin_window(title, id, &open, flags);
}

// Shortened for display: a text that fits stays whole; a longer one keeps its start
// and end around an ellipsis, fits the width, and is never cut inside a character. A
// combo's long entries and closed text fit the viewport; the selection stays whole.
// A window or an open list draws a vertical scroll bar only when its content does not
// fit: the look's fractional margins must not make ImGui think it does not.
TEST(WidgetScrollbarTest, OnlyWhereTheContentDoesNotFit) {
    struct Case {
        std::string name;
        int lines;
        bool fixed_width;
        bool scrolls;
    };
    // The line count sets both the labels in the window and the entries of the combo. Up to six
    // fit in both; sixty overflow both, whichever way the window is sized.
    for (const Case& c :
         {Case{"a few lines", 3, true, false}, Case{"one line", 1, true, false},
          Case{"auto-sized", 4, false, false}, Case{"six lines", 6, false, false},
          Case{"too many lines", 60, true, true}, Case{"too many, auto-sized", 60, false, true}}) {
        SCOPED_TRACE(c.name);
        // A new GUI for each case, so no size or scroll state carries over. The real fonts are
        // needed because whether the content fits depends on their heights.
        test_support::HeadlessGui gui(true);
        ASSERT_TRUE(gui.fonts_loaded());
        bool check = false;
        int index = 0;
        std::vector<std::string> many;
        for (int i = 0; i < c.lines; ++i) many.push_back("entry " + std::to_string(i));
        const std::string id = "window " + c.name;
        // ImGui sizes a window and decides on its scroll bar from content measured in earlier
        // frames. Five frames let this settle, and the checks after the loop look at the last one.
        for (int frame = 0; frame < 5; ++frame) {
            gui.frame([&] {
                begin_centred(c.name, id, c.fixed_width);
                // The combo's list is open from the second frame on.
                if (frame == 1)
                    ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, ImGui::GetID("##list")));
                // The popup opened just above has the ID ImGui gives a combo's list: the hash of
                // "##ComboPopup" seeded with the combo's own ID. That call must come after
                // begin_centred, since GetID depends on the current window.
                widgets::combo("list", many[0], many, index);
                for (int i = 0; i < c.lines; ++i) widgets::label("line " + std::to_string(i));
                widgets::checkbox("Force", check);
                widgets::button("Sync instance");
                widgets::end_window();
            });
        }
        const Recorded* window = recorder().find(c.name, Kind::Window);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->scrollbar, c.scrolls);
        // The headless viewport is 670 x 450, so even sixty lines must end inside it and scroll
        // instead of growing past the edge.
        EXPECT_LE(window->max.y, 450);
        const Recorded* combo = recorder().find("list", Kind::Combo);
        ASSERT_NE(combo, nullptr);
        ASSERT_NE(recorder().find("entry 0", Kind::ComboItem), nullptr) << "the list is open";
        // The list scrolls from more than eight entries, as ImGui's regular list does.
        EXPECT_EQ(combo->scrollbar, c.lines > 8);
    }
}

// A centred window opened again with other content opens at the centre again, not
// where its size of the last opening put it.
TEST(WidgetCentreTest, AWindowReopenedWithOtherContentIsCentredAgain) {
    struct Case {
        std::string name;
        bool fixed_width;
        int first_lines, second_lines;
    };
    for (const Case& c :
         {Case{"fixed, grows", true, 2, 12}, Case{"fixed, shrinks", true, 12, 2},
          Case{"auto-sized, grows", false, 2, 12}, Case{"auto-sized, shrinks", false, 12, 2}}) {
        SCOPED_TRACE(c.name);
        test_support::HeadlessGui gui(true);
        ASSERT_TRUE(gui.fonts_loaded());
        const auto shown = [&](int lines) {
            gui.frame([&] {
                begin_centred(c.name, "centred", c.fixed_width);
                for (int i = 0; i < lines; ++i)
                    widgets::label("line " + std::to_string(i) + std::string(i * 3, 'w'));
                widgets::end_window();
            });
        };
        for (int frame = 0; frame < 4; ++frame) shown(c.first_lines);
        // Frames without the window are what closes it: ImGui treats a window that was not drawn
        // in the frame before as newly appearing. Without them the second content would only
        // resize an open window.
        gui.frame([] {});
        gui.frame([] {});
        for (int frame = 0; frame < 4; ++frame) {
            shown(c.second_lines);
            // Once drawn, it stays where it opened: a player may move it.
            if (frame < 2) continue;
            // The first two frames after reopening are passed over while the new size is measured;
            // from the third on, the window has to be in place.
            const Recorded* window = recorder().find(c.name, Kind::Window);
            ASSERT_NE(window, nullptr);
            // The middle of the 670 x 450 viewport is 335, 225, and one pixel is left for
            // rounding.
            EXPECT_NEAR((window->min.x + window->max.x) / 2, 335, 1) << "frame " << frame;
            EXPECT_NEAR((window->min.y + window->max.y) / 2, 225, 1) << "frame " << frame;
        }
    }
}

// A centred label that wraps centres each of its lines, the short last one too.
TEST(WidgetCentreTest, EachLineOfAWrappedCentredLabelIsCentred) {
    test_support::HeadlessGui gui(true);
    ASSERT_TRUE(gui.fonts_loaded());
    // The text is far too long for a window 180 wide, so it has to wrap, and it ends in a short
    // word that may leave a short last line.
    const std::string warning =
        "Every changed file of the instance is written over with the original one, ok";
    for (int frame = 0; frame < 4; ++frame) {
        gui.frame([&] {
            widgets::centre_next_window_fixed(180);
            bool open = true;
            widgets::begin_window("Wrapped", "wrapped", &open,
                                  ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                      ImGuiWindowFlags_NoSavedSettings);
            widgets::centred_label(warning);
            widgets::end_window();
        });
    }
    const Recorded* label = recorder().find(warning, Kind::Label);
    ASSERT_NE(label, nullptr);
    // ImGui hashes a name from "###" on, so this finds the window by its stable ID whatever stands
    // before it.
    const ImGuiWindow* window = ImGui::FindWindowByName("Wrapped###wrapped");
    ASSERT_NE(window, nullptr);
    const float middle = window->Pos.x + window->Size.x / 2;
    // The glyphs' corners drawn inside the label, by line.
    const float line = ImGui::GetTextLineHeightWithSpacing();
    std::map<int, std::pair<float, float>> lines;
    // The recorder holds one box for the whole label, so the lines have to be read from the
    // vertices. The window's draw list also has its background and frame, whose corners lie
    // outside the label's box and are skipped.
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
        if (v.pos.x < label->min.x || v.pos.x > label->max.x || v.pos.y < label->min.y ||
            v.pos.y > label->max.y)
            continue;
        const int at = int((v.pos.y - label->min.y) / line);
        // The first corner of a line sets both ends of its span. For later corners try_emplace
        // leaves the entry alone, and the next two statements widen it.
        auto [it, added] = lines.try_emplace(at, v.pos.x, v.pos.x);
        it->second.first = std::min(it->second.first, v.pos.x);
        it->second.second = std::max(it->second.second, v.pos.x);
    }
    // At least three lines, so that there are full lines as well as a last one to compare.
    ASSERT_GE(lines.size(), 3u) << "the label wraps";
    // The outlines of the first and last letters do not quite fill their advance widths, so a
    // line's middle may be off by up to 3 pixels.
    for (const auto& [at, span] : lines)
        EXPECT_NEAR((span.first + span.second) / 2, middle, 3) << "line " << at;
}

TEST(WidgetShortenTest, LongTextsFitTheirRoomAndStayWholeBehind) {
    test_support::HeadlessGui gui(true);
    ASSERT_TRUE(gui.fonts_loaded());
    // The Cyrillic letters take two bytes each in UTF-8, so a cut made at any byte could split
    // one.
    const std::string cyrillic = "Сборка " + std::string(300, 'x') + " конец";
    // The first two entries share 3000 letters and differ at the end alone. Keeping the end of a
    // shortened text is what lets a player tell them apart in the list.
    const std::vector<std::string> long_items{
        "https://example.test/" + std::string(3000, 'a'),
        "https://example.test/" + std::string(3000, 'a') + "/b", cyrillic};
    int index = 0;
    std::vector<widgets::Recorded> f;
    for (int frame = 0; frame < 3; ++frame) {
        gui.frame([&] {
            EXPECT_EQ(widgets::shorten("short", 200), "short");
            for (const std::string& text : long_items) {
                const std::string shown = widgets::shorten(text, 200);
                // Measuring needs the current font, which is why shorten() is tried inside a
                // frame.
                EXPECT_LE(widgets::text_size(shown).x, 200) << shown;
                // These lengths are in bytes: for the Cyrillic text the first 6 are its first
                // three letters and the last 4 its last two, so both comparisons end between
                // characters.
                EXPECT_EQ(shown.substr(0, 6), text.substr(0, 6));
                EXPECT_EQ(shown.substr(shown.size() - 4), text.substr(text.size() - 4));
                EXPECT_NE(shown.find("\xE2\x80\xA6"), std::string::npos);
                EXPECT_TRUE(shared::text::is_valid_utf8(shown)) << "cut between characters";
            }
            EXPECT_EQ(widgets::shorten(cyrillic, 120).substr(0, 6), "Сбо");
            // The window starts at x = 100 and is 300 wide, so a list as wide as its 3000-letter
            // entries would run far past the viewport's right edge at 670.
            ImGui::SetNextWindowPos(ImVec2(100, 0));
            ImGui::SetNextWindowSize(ImVec2(300, 200));
            widgets::begin_window("Settings", "settings");
            // The combo's list, open from the first frame.
            ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, ImGui::GetID("##manifest")));
            widgets::combo("manifest", long_items[1], long_items, index);
            widgets::end_window();
            // The list is copied in each round, so the checks after the loop see the last frame,
            // when the popup has its final size.
            f = recorder().frame();
        });
    }
    int entries = 0;
    for (const auto& w : f) {
        if (w.kind == Kind::Combo) {
            EXPECT_EQ(w.value, long_items[1]) << "the selection is whole";
        }
        if (w.kind != Kind::ComboItem) continue;
        // Counted so that the width check cannot pass merely because no entry was recorded.
        ++entries;
        EXPECT_LE(w.max.x, 670) << w.label.substr(0, 30);
    }
    EXPECT_EQ(entries, 3);
}

TEST(StyleTest, LookAtTheZoom) {
    // The style is filled in without an ImGui context, so this test needs no GUI and sees just
    // what apply() sets.
    ImGuiStyle s;
    style::apply(s, 0.85f);
    struct ColourCase {
        ImGuiCol col;
        Rgb rgb;
    };
    const ColourCase colours[] = {
        {ImGuiCol_Text, {198, 205, 213}},         {ImGuiCol_WindowBg, {21, 24, 28}},
        {ImGuiCol_Border, {46, 53, 61}},          {ImGuiCol_Button, {34, 39, 46}},
        {ImGuiCol_ButtonHovered, {42, 49, 58}},   {ImGuiCol_ButtonActive, {50, 59, 69}},
        {ImGuiCol_FrameBg, {34, 39, 46}},         {ImGuiCol_TextSelectedBg, {46, 74, 57}},
        {ImGuiCol_Header, {46, 74, 57}},          {ImGuiCol_CheckMark, {121, 181, 138}},
        {ImGuiCol_TextDisabled, {138, 146, 155}}, {ImGuiCol_TableRowBgAlt, {27, 31, 36}},
    };
    // The colours are turned back into 8-bit values before comparing, which avoids float
    // differences. Alpha is checked apart, because Rgb has no place for it: each of these colours
    // must be opaque.
    for (const auto& c : colours) {
        EXPECT_EQ(style::from_vec4(s.Colors[c.col]), c.rgb) << ImGui::GetStyleColorName(c.col);
        EXPECT_EQ(s.Colors[c.col].w, 1.0f) << ImGui::GetStyleColorName(c.col);
    }
    // Sizes are drawn at 0.85 of their value; strokes stay one pixel.
    EXPECT_FLOAT_EQ(s.ItemSpacing.x, 8 * 0.85f);
    // Spacing of 8 becomes 6.8 and padding of 10 becomes 8.5. The values stay fractional, so code
    // that adds them up must not count on whole pixels.
    EXPECT_FLOAT_EQ(s.ItemSpacing.y, 8 * 0.85f);
    EXPECT_FLOAT_EQ(s.FramePadding.x, 10 * 0.85f);
    EXPECT_FLOAT_EQ(s.FramePadding.y, 6 * 0.85f);
    EXPECT_FLOAT_EQ(s.WindowPadding.x, 12 * 0.85f);
    EXPECT_FLOAT_EQ(s.WindowRounding, 8 * 0.85f);
    EXPECT_FLOAT_EQ(s.FrameRounding, 5 * 0.85f);
    // A border scaled to 0.85 would be thinner than a pixel and look faint, so the two border
    // sizes must stay out of the scaling.
    EXPECT_FLOAT_EQ(s.WindowBorderSize, 1.0f);
    EXPECT_FLOAT_EQ(s.FrameBorderSize, 1.0f);
}

TEST(FontsTest, CyrillicAndIconsAtEveryTextStyle) {
    test_support::HeadlessGui gui(true);
    ASSERT_TRUE(gui.fonts_loaded());
    struct SizeCase {
        style::TextStyle text_style;
        float points;
    };
    const SizeCase sizes[] = {{style::TextStyle::Small, 10.5f},  {style::TextStyle::Body, 13},
                              {style::TextStyle::Button, 13.5f}, {style::TextStyle::Heading, 20},
                              {style::TextStyle::Monospace, 13}, {style::TextStyle::Oblique, 13}};
    const char* icon_labels[] = {"📂", "🔄", "🗑", "🌐", "➕"};
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    // The atlas comes as one byte per pixel, row after row, and belongs to ImGui, so the test
    // reads it and does not free it.
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    for (const auto& c : sizes) {
        ImFont* font = fonts::get(c.text_style);
        ASSERT_NE(font, nullptr);
        // Sizes are scaled like the rest of the look: 20 points give 17 and 10.5 give 8.925.
        EXPECT_FLOAT_EQ(font->FontSize, c.points * 0.85f);
        // FindGlyphNoFallback gives null for a missing character. The ordinary lookup would return
        // the fallback glyph and hide the gap.
        for (ImWchar ch : {ImWchar(u'Д'), ImWchar(u'ё'), ImWchar(u'A'), ImWchar(0x2699)})
            EXPECT_NE(font->FindGlyphNoFallback(ch), nullptr) << std::hex << ch;
        for (const char* icon : icon_labels) {
            const ImFontGlyph* glyph = font->FindGlyphNoFallback(icons::glyph_for(icon));
            ASSERT_NE(glyph, nullptr) << icon;
            // The icon was drawn into the atlas: some of its pixels are set.
            int lit = 0;
            // U and V are fractions of the atlas, so multiplying by its width and height gives the
            // glyph's box in pixels. A pixel counts as lit above 128, about half coverage, so
            // faint edges alone do not make an icon.
            for (int y = static_cast<int>(glyph->V0 * height); y < glyph->V1 * height; ++y)
                for (int x = static_cast<int>(glyph->U0 * width); x < glyph->U1 * width; ++x)
                    lit += pixels[y * width + x] > 128;
            EXPECT_GT(lit, 4) << icon;
        }
    }
    // ImGui uses the first font of the atlas where no other is set, so the body font has to be
    // loaded first.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0], fonts::get(style::TextStyle::Body));
}

TEST(FontsTest, IconLabelsDrawTheirGlyphsNotTheFallback) {
    test_support::HeadlessGui gui(true);
    ASSERT_TRUE(gui.fonts_loaded());
    // The emoji is swapped for a character of the private use area, where the icon's glyph is
    // stored, and the text after it is left as it was.
    EXPECT_EQ(icons::to_display("🌐 English"), "\xEE\x80\x83 English");
    EXPECT_EQ(icons::to_display("🗑\xEF\xB8\x8F"), "\xEE\x80\x82")
        << "variation selector dropped";
    EXPECT_EQ(icons::to_display("plain"), "plain");

    ImFont* button_font = fonts::get(style::TextStyle::Button);
    // Both glyphs come from the button font, because the buttons below draw with it and another
    // size would have other places in the atlas.
    const ImFontGlyph* fallback = button_font->FallbackGlyph;
    const ImFontGlyph* refresh = button_font->FindGlyphNoFallback(icons::glyph_for("🔄"));
    ASSERT_NE(fallback, nullptr);
    ASSERT_NE(refresh, nullptr);
    // A new window shows from its second frame.
    for (int i = 0; i < 2; ++i) {
        gui.frame([&] {
            widgets::begin_window("Top", "top");
            widgets::button("🔄");
            widgets::button("➕ Add manifest URL");
            widgets::end_window();
        });
    }
    // The icon is put in at drawing time alone; the recorder keeps the caller's label, so tests
    // can find and click the button by its emoji.
    EXPECT_NE(recorder().find("🔄", Kind::Button), nullptr) << "the label keeps its text";
    EXPECT_NE(recorder().find("➕ Add manifest URL", Kind::Button), nullptr);
    bool icon_drawn = false;
    // The draw data belongs to the last finished frame and holds until the next one begins, so it
    // is read before another frame is drawn.
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            // A glyph is drawn as a rectangle whose top left corner has the glyph's U0 and V0. A
            // vertex with that pair therefore tells which glyph was used, without looking at
            // pixels.
            EXPECT_FALSE(v.uv.x == fallback->U0 && v.uv.y == fallback->V0) << "a '?' was drawn";
            icon_drawn |= v.uv.x == refresh->U0 && v.uv.y == refresh->V0;
        }
    }
    EXPECT_TRUE(icon_drawn);
}

}  // namespace
