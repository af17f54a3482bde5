// The GUI progress bar: its repaint throttle on a fake clock, and what it draws.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/progress_bar.hpp"
#include "launcher/ui/widgets.hpp"
#include "support/headless_gui.hpp"

namespace {

using namespace std::chrono_literals;
using launcher::app::GuiContext;
using launcher::app::GuiProgressBar;
using launcher::app::progress_bar::ProgressBarState;
using launcher::app::widgets::Kind;
using launcher::app::widgets::recorder;
using launcher::lang::Lang;
using launcher::lang::LangMessage;
using Clock = std::chrono::steady_clock;

struct FakeClock {
    Clock::time_point now = Clock::time_point(100s);
    GuiProgressBar::Clock fn() {
        return [this] { return now; };
    }
};

TEST(GuiProgressBarTest, RepaintThrottle) {
    enum Op { Inc, Length, Finish, Message, Unit, Reset };
    struct Step {
        std::chrono::microseconds advance;  // since the previous step
        Op op;
        bool repaint;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"creation counts as the last repaint", {{10ms, Inc, false}, {1ms, Inc, true}}},
        {"10.9 ms truncates to 10 and is not enough", {{10900us, Inc, false}, {100us, Inc, true}}},
        {"within 10 ms of a repaint nothing",
         {{11ms, Inc, true}, {5ms, Inc, false}, {5ms, Length, false}, {1ms, Inc, true}}},
        {"set length throttles like increment", {{20ms, Length, true}, {1ms, Length, false}}},
        {"finish always repaints", {{1ms, Finish, true}, {0ms, Finish, true}}},
        {"finish does not reset the throttle", {{11ms, Finish, true}, {0ms, Inc, true}}},
        {"message and unit never repaint", {{50ms, Message, false}, {50ms, Unit, false}}},
        {"reset is set length 0", {{30ms, Reset, true}, {1ms, Reset, false}}},
    };
    for (const Case& c : cases) {
        auto gui = std::make_shared<GuiContext>();
        FakeClock clock;
        GuiProgressBar bar(gui, clock.fn());
        std::uint64_t before = gui->repaint_requests();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            clock.now += s.advance;
            switch (s.op) {
                case Inc:
                    bar.inc(1);
                    break;
                case Length:
                    bar.set_length(5);
                    break;
                case Finish:
                    bar.finish();
                    break;
                case Message:
                    bar.set_message(LangMessage::Kind::CheckingFiles);
                    break;
                case Unit:
                    bar.set_unit({"MB", 1048576});
                    break;
                case Reset:
                    bar.reset();
                    break;
            }
            const std::uint64_t after = gui->repaint_requests();
            EXPECT_EQ(after - before, s.repaint ? 1u : 0u) << c.name << ", step " << i;
            before = after;
        }
    }
}

TEST(GuiProgressBarTest, ClockGoingBackwardsCountsAsNoTime) {
    auto gui = std::make_shared<GuiContext>();
    FakeClock clock;
    GuiProgressBar bar(gui, clock.fn());
    clock.now -= 1h;
    bar.inc(1);
    EXPECT_EQ(gui->repaint_requests(), 0u);
    clock.now += 1h + 11ms;
    bar.inc(1);
    EXPECT_EQ(gui->repaint_requests(), 1u);
}

TEST(GuiProgressBarTest, StateAndTexts) {
    auto gui = std::make_shared<GuiContext>();
    GuiProgressBar bar(gui);
    EXPECT_EQ(launcher::app::progress_bar::progress_text(bar.state()), "0 / 0");
    // 0 / 0 is drawn empty, not as a fraction that is not a number.
    EXPECT_EQ(launcher::app::progress_bar::fraction(bar.state()), 0.0f);

    bar.set_length(10);
    bar.inc(3);
    EXPECT_EQ(launcher::app::progress_bar::progress_text(bar.state()), "3 / 10");

    bar.set_unit({"MB", 1048576});
    bar.set_length(10485760);
    EXPECT_EQ(bar.state().progress, 0u) << "a new length starts the bar empty";
    bar.inc(5242880);
    EXPECT_EQ(launcher::app::progress_bar::progress_text(bar.state()), "5.00 / 10.00 MB");
    EXPECT_FLOAT_EQ(launcher::app::progress_bar::fraction(bar.state()), 0.5f);

    ProgressBarState s;
    s.unit = {{"MB", 1048576}};
    s.progress = 13107200;
    s.length = 104857600;
    EXPECT_EQ(launcher::app::progress_bar::progress_text(s), "12.50 / 100.00 MB");
    // More done than the total: the text says so, the bar is full.
    s.progress = 2 * s.length;
    EXPECT_EQ(launcher::app::progress_bar::progress_text(s), "200.00 / 100.00 MB");
}

TEST(GuiProgressBarTest, RendersMessageInTheLanguageAndTheBar) {
    test_support::HeadlessGui frames;
    auto gui = std::make_shared<GuiContext>();
    GuiProgressBar bar(gui);
    bar.set_length(10);
    bar.inc(3);

    const auto draw = [&](Lang lang) {
        frames.frame([&] {
            ImGui::Begin("bar");
            bar.render(lang);
            ImGui::End();
        });
    };
    // Without a message only the bar.
    draw(Lang::English);
    auto widgets = recorder().frame();
    ASSERT_EQ(widgets.size(), 1u);
    EXPECT_EQ(widgets[0].kind, Kind::ProgressBar);
    EXPECT_EQ(widgets[0].label, "3 / 10");
    EXPECT_EQ(widgets[0].value, "0.3");

    bar.set_message(LangMessage::Kind::CheckingFiles);
    draw(Lang::Russian);
    widgets = recorder().frame();
    ASSERT_EQ(widgets.size(), 2u);
    EXPECT_EQ(widgets[0].kind, Kind::Label);
    EXPECT_EQ(widgets[0].label,
              LangMessage(LangMessage::Kind::CheckingFiles).to_string(Lang::Russian));
    EXPECT_EQ(widgets[1].kind, Kind::ProgressBar);

    bar.inc(100);
    draw(Lang::English);
    EXPECT_EQ(recorder().find("103 / 10")->value, "1") << "drawn full, never past it";
}

}  // namespace

// An amount inside the throttle would wait for the next one: one frame comes once the
// throttle's window has passed, so the bar never stops short of what was reported.
TEST(GuiProgressBarTest, AThrottledAmountGetsOneTrailingFrame) {
    auto gui = std::make_shared<GuiContext>();
    FakeClock clock;
    GuiProgressBar bar(gui, clock.fn());
    const auto before = Clock::now();
    clock.now += 4ms;
    bar.inc(1);
    EXPECT_EQ(gui->repaint_requests(), 0u);
    auto due = gui->repaint_deadline();
    ASSERT_TRUE(due);
    EXPECT_GE(*due, before + 7ms);
    EXPECT_LE(*due, Clock::now() + 7ms);
    // A later throttled amount keeps one deadline, the earliest asked for.
    clock.now += 2ms;
    bar.inc(1);
    const auto first = *due;
    due = gui->repaint_deadline();
    ASSERT_TRUE(due);
    EXPECT_LE(*due, first);
    gui->frame_started(*due - 1ms);
    EXPECT_TRUE(gui->repaint_deadline());
    gui->frame_started(*due);
    EXPECT_FALSE(gui->repaint_deadline()) << "the frame at the deadline serves it";
    // An amount that repaints at once leaves nothing pending.
    clock.now += 20ms;
    bar.inc(1);
    EXPECT_EQ(gui->repaint_requests(), 1u);
    EXPECT_FALSE(gui->repaint_deadline());
}
