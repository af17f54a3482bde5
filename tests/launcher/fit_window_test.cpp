// Every window and open list of the launcher at its own size, 670×450, in the real
// window: what the frame draws lies inside it, with long instance names, long manifest
// URLs and long sign-in links; the sign-in code reads back as the posted link.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/config/runtime_config.hpp"
#include "support/fake_server.hpp"
#include "support/required_tools.hpp"
#include "support/small_instance.hpp"
#include "support/temp_home.hpp"
#include "window_driver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DrawnFrame;
using test_support::DrawnWidget;
using test_support::read_file;
using test_support::WindowDriver;
using test_support::write_file;

constexpr float WIDTH = 670, HEIGHT = 450;

std::optional<DrawnWidget> fit_find(const DrawnFrame& frame, std::string_view kind,
                                    std::string_view label) {
    for (const auto& w : frame.widgets)
        if (w.kind == kind && w.label == label) return w;
    return std::nullopt;
}

// The widgets of the frame that reach past the launcher's window, one a line.
std::string outside(const DrawnFrame& frame) {
    std::string out;
    for (const auto& w : frame.widgets)
        if (w.x0 < -0.5f || w.y0 < -0.5f || w.x1 > WIDTH + 0.5f || w.y1 > HEIGHT + 0.5f)
            out += fmt::format("{} '{}' in '{}': {} {} {} {}\n", w.kind, w.label.substr(0, 60),
                               w.window.substr(0, 40), w.x0, w.y0, w.x1, w.y1);
    return out;
}

// The windows and open lists of the frame that draw a vertical scroll bar: none of
// them has more content than fits.
std::string scrolling(const DrawnFrame& frame) {
    std::string out;
    for (const auto& w : frame.widgets)
        if (w.scrollbar) out += fmt::format("{} '{}'\n", w.kind, w.label.substr(0, 60));
    return out;
}

std::string layout_of(const DrawnFrame& frame) {
    std::string out;
    for (const auto& w : frame.widgets)
        out += fmt::format("{} {} {} {} {} {}\n", w.kind, w.label, w.x0, w.y0, w.x1, w.y1);
    return out;
}

class FitWindowTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(tmp_dir());
    }

    // Waits for a frame that `shows` and that stays the same for two looks, and expects
    // every widget of it inside the window. Returns that frame.
    DrawnFrame expect_inside(WindowDriver& d, const std::function<bool(const DrawnFrame&)>& shows,
                             std::string_view step) {
        DrawnFrame last;
        std::string previous;
        bool seen = false;
        const bool settled = d.wait_for(
            [&] {
                DrawnFrame f = d.frame();
                if (!shows(f)) return false;
                seen = true;
                std::string layout = layout_of(f);
                const bool same = layout == previous;
                previous = std::move(layout);
                last = std::move(f);
                return same && outside(last).empty() && scrolling(last).empty();
            },
            30s);
        EXPECT_TRUE(seen) << step << " never showed\n" << d.output();
        EXPECT_TRUE(settled) << step << ": outside the launcher's window:\n"
                             << outside(last) << "with a scroll bar:\n"
                             << scrolling(last);
        // For a person to look at ($VORN_TEST_KEEP_SHOTS keeps them).
        d.screenshot(fmt::format("fit_{:02}.png", ++shots_));
        return last;
    }

    DrawnFrame expect_window_inside(WindowDriver& d, const std::string& title) {
        return expect_inside(
            d, [&](const DrawnFrame& f) { return fit_find(f, "window", title).has_value(); },
            "window '" + title + "'");
    }

    // Opens the combo's list, checks it once `item` shows, and closes it by picking
    // `item` (the current choice, where the step wants nothing changed).
    void expect_list_inside(WindowDriver& d, const std::string& combo, const std::string& item) {
        ASSERT_TRUE(d.click("combo", combo, 60s)) << d.output();
        expect_inside(
            d, [&](const DrawnFrame& f) { return fit_find(f, "combo_item", item).has_value(); },
            "the list of '" + combo + "'");
        ASSERT_TRUE(d.click("combo_item", item, 60s)) << d.output();
        ASSERT_TRUE(d.wait_for(
            [&] {
                const DrawnFrame f = d.frame();
                return std::none_of(f.widgets.begin(), f.widgets.end(),
                                    [](const DrawnWidget& w) { return w.kind == "combo_item"; });
            },
            60s))
            << combo << " stays open";
    }

    int shots_ = 0;

    // Clicks the close button in the window's title bar.
    void close_window(WindowDriver& d, const std::string& title) {
        const auto window = d.find("window", title);
        ASSERT_TRUE(window) << title;
        // The title bar's close button: a font size square a frame padding from the right.
        DrawnWidget button;
        button.x0 = button.x1 = window->x1 - 14;
        button.y0 = button.y1 = window->y0 + 10.6f;
        ASSERT_TRUE(d.click_at(button));
        ASSERT_TRUE(d.wait_for([&] { return !d.find("window", title); }, 60s))
            << title << " stays open\n"
            << d.output();
    }
};

// The card's windows and lists with an instance whose name is far wider than the
// window, a custom manifest URL of thousands of characters and an ordinary local one.
TEST_F(FitWindowTest, EveryWindowAndListOfTheCardStaysInside) {
    REQUIRE_TOOLS("Xvfb", "xwininfo", "import", "xdotool");
    test_support::Gate gate;
    test_support::BodyTable table;
    test_support::FakeServer server;
    server.http().Get("/small-a/client.jar", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait(120s);
        res.set_content("client jar of small-a", "application/octet-stream");
    });
    table.attach(server);
    server.start();
    const std::string long_name = "Instance " + std::string(150, 'N');
    const auto instance = test_support::serve_small_instance(table, server.url(), "small-a",
                                                             long_name, home() / "scratch");
    table.put("/manifest.json", test_support::manifest_json({instance.info}));
    const std::string local = server.url("/manifest.json");
    const std::string long_url =
        "https://example.test/" + std::string(3000, 'u') + "/manifest.json";
    auto config = launcher::config::Config::defaults();
    config.extra_version_manifest_urls = {local, long_url};
    config.selected_version_manifest_url = local;
    config.selected_instance_name = long_name;
    write_file(data_dir() / "config.json",
               launcher::config::runtime_config::serialize_config(config));

    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out", {{"VORN_HUB_FROM_BUILD_TOOL", "1"}});
    ASSERT_TRUE(d.started()) << d.output();
    // The metadata came: the sync button is enabled.
    ASSERT_TRUE(d.wait_for(
        [&] {
            const auto sync = d.find("button", "Sync instance");
            return sync && sync->enabled;
        },
        180s))
        << d.output();
    expect_inside(
        d, [](const DrawnFrame&) { return true; }, "the main screen");
    expect_list_inside(d, "instances", long_name);
    expect_list_inside(d, "language", "English");

    // Settings: the URL rows keep their buttons in reach; the source combo shows the
    // local URL whole.
    const auto gear = d.find("button", "⚙", "top_panel");
    ASSERT_TRUE(gear);
    ASSERT_TRUE(d.click_at(*gear));
    auto f = expect_window_inside(d, "Settings");
    for (const std::string& url : {local, long_url}) {
        const auto row = fit_find(f, "label", url);
        ASSERT_TRUE(row) << url.substr(0, 40);
        // The label keeps the whole URL; it shows what fits.
        EXPECT_LE(row->value.size(), url.size());
    }
    EXPECT_EQ(fit_find(f, "label", local)->value, local);
    const auto source = fit_find(f, "combo", "manifest_source");
    ASSERT_TRUE(source);
    EXPECT_GT(source->x1 - source->x0, 0.9f * float(local.size()) * 5.5f)
        << "the combo is as wide as the URL";
    expect_list_inside(d, "manifest_source", local);
    // An added URL is in the window's next frames, whole, without any input after the
    // click.
    ASSERT_TRUE(d.click("button", "➕ Add manifest URL", 60s));
    expect_window_inside(d, "➕ Add manifest URL");
    ASSERT_TRUE(d.click("text_field", "manifest_url", 60s));
    const std::string added = server.url("/added.json");
    ASSERT_TRUE(d.type(added));
    ASSERT_TRUE(d.wait_for(
        [&] {
            const auto field = d.find("text_field", "manifest_url");
            return field && field->value == added;
        },
        60s));
    ASSERT_TRUE(d.click("button", "Add", 60s, "➕ Add manifest URL"));
    EXPECT_TRUE(d.wait_for(
        [&] {
            const auto window = d.find("window", "Settings");
            const auto row = d.find("label", added, "Settings");
            return window && row && row->y1 <= window->y1 &&
                   !d.find("window", "➕ Add manifest URL");
        },
        30s))
        << "the new row is drawn inside the window\n"
        << d.output();
    expect_window_inside(d, "Settings");
    close_window(d, "Settings");

    ASSERT_TRUE(d.click("button", "⚙", 60s, "central_panel"));
    expect_window_inside(d, "Instance settings");
    close_window(d, "Instance settings");

    // The first sync runs at once, held at the client jar: its progress window.
    ASSERT_TRUE(d.click("button", "Sync instance", 60s));
    expect_window_inside(d, "Instance sync progress");
    gate.open();
    ASSERT_TRUE(
        d.wait_for([&] { return d.find("label", "Instance up-to-date").has_value(); }, 120s))
        << d.output();
    // A second one asks first: the window is as high as its three lines, centred, and
    // each line sits in its middle.
    ASSERT_TRUE(d.click("button", "Sync instance", 60s));
    f = expect_window_inside(d, "Sync instance");
    {
        const auto window = fit_find(f, "window", "Sync instance");
        ASSERT_TRUE(window);
        EXPECT_NEAR((window->x0 + window->x1) / 2, WIDTH / 2, 2);
        EXPECT_NEAR((window->y0 + window->y1) / 2, HEIGHT / 2, 2);
        float bottom = window->y0;
        int lines = 0;
        for (const auto& w : f.widgets) {
            if (w.window != "Sync instance" || w.kind == "window") continue;
            ++lines;
            bottom = std::max(bottom, w.y1);
            EXPECT_NEAR((w.x0 + w.x1) / 2, (window->x0 + window->x1) / 2, 3) << w.label;
        }
        EXPECT_EQ(lines, 3);
        EXPECT_LT(window->y1 - bottom, 16) << "no room left under the button";
        EXPECT_LT(window->y1 - window->y0, 160);
    }
    close_window(d, "Sync instance");

    // The delete window lists the long local name.
    ASSERT_TRUE(d.click("button", "-", 60s, "central_panel"));
    f = expect_window_inside(d, "Delete instance");
    EXPECT_NEAR((fit_find(f, "window", "Delete instance")->x0 +
                 fit_find(f, "window", "Delete instance")->x1) /
                    2,
                WIDTH / 2, 2)
        << "opens in the middle";
    expect_list_inside(d, "delete_instances", long_name);
    close_window(d, "Delete instance");

    // The new-instance window opens in the middle, at the same place every time.
    std::optional<float> first_top;
    for (int opening = 0; opening < 3; ++opening) {
        ASSERT_TRUE(d.click("button", "+", 60s, "central_panel"));
        f = expect_window_inside(d, "New instance");
        const auto window = fit_find(f, "window", "New instance");
        ASSERT_TRUE(window);
        EXPECT_NEAR((window->x0 + window->x1) / 2, WIDTH / 2, 2) << "opens in the middle";
        if (!first_top) first_top = window->y0;
        EXPECT_NEAR(window->y0, *first_top, 1.0f) << "opening " << opening;
        close_window(d, "New instance");
    }
    EXPECT_EQ(d.finish(120s), 0) << d.output();
}

// What zbarimg reads from a screenshot of the display.
std::string decode_screenshot(const fs::path& shot, const fs::path& scratch) {
    const fs::path decoded = scratch / "decoded", said = scratch / "zbarimg.log";
    const std::string command =
        "zbarimg --raw -q " + shot.string() + " >" + decoded.string() + " 2>" + said.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(said);
    std::string text = read_file(decoded);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// The account windows: "+" opens "Add account" in the middle; the sign-in window of a
// real-length Ely.by link and of a Telegram link with a hostile bot name fits the
// launcher with Cancel in view, and its code reads back as the posted link.
TEST_F(FitWindowTest, SignInWindowsFitAndTheirCodeReadsBack) {
    REQUIRE_TOOLS("Xvfb", "xwininfo", "import", "xdotool", "zbarimg");
    // Far longer than any real bot's name, and still scannable at 3 pixels a module.
    const std::string bot = "vorn" + std::string(300, 'b') + "bot";
    test_support::Gate gate;
    test_support::FakeServer server;
    server.http().Get("/tg/info", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"bot_username":")" + bot + R"("})", "application/json");
    });
    server.http().Post("/tg/login/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code":"c0de42","intermediate_token":"it"})", "application/json");
    });
    server.http().Post("/tg/login/poll", [&](const httplib::Request&, httplib::Response& res) {
        gate.wait(120s);
        res.status = 500;
    });
    server.start();
    auto config = launcher::config::Config::defaults();
    config.selected_version_manifest_url =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/manifest.json";
    write_file(data_dir() / "config.json",
               launcher::config::runtime_config::serialize_config(config));

    // The system's link opener, replaced: nothing opens a browser.
    const fs::path bin = home() / "bin";
    fs::create_directories(bin);
    write_file(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    WindowDriver d(
        VORN_HUB_TEST_EXE, home() / "out",
        {{"VORN_HUB_FROM_BUILD_TOOL", "1"}, {"PATH", bin.string() + ":" + (path ? path : "")}});
    ASSERT_TRUE(d.started()) << d.output();

    const auto open_add_account = [&](const std::string& type) {
        // The account row's "+" comes after the instance row's.
        ASSERT_TRUE(d.click_last("button", "+", 120s)) << d.output();
        const DrawnFrame f = expect_window_inside(d, "Add account");
        const auto window = fit_find(f, "window", "Add account");
        ASSERT_TRUE(window);
        EXPECT_NEAR((window->x0 + window->x1) / 2, WIDTH / 2, 2) << "opens in the middle";
        expect_list_inside(d, "new_account_type", type);
        expect_window_inside(d, "Add account");
    };
    // The sign-in window at rest: inside, with its code; the code read from the screen.
    const auto expect_scannable = [&](const std::string& name) {
        const DrawnFrame f = expect_inside(
            d,
            [](const DrawnFrame& frame) {
                return fit_find(frame, "image", "auth_qr") && fit_find(frame, "button", "Cancel");
            },
            "the sign-in window of " + name);
        const auto link = std::find_if(f.widgets.begin(), f.widgets.end(),
                                       [](const DrawnWidget& w) { return w.kind == "hyperlink"; });
        const auto code = fit_find(f, "image", "auth_qr");
        if (link == f.widgets.end() || !code) {
            ADD_FAILURE() << "no link or code";
            return std::string();
        }
        EXPECT_NEAR(code->x1 - code->x0, code->y1 - code->y0, 0.01f);
        EXPECT_GE(code->x1 - code->x0, 150) << "big enough to scan";
        const auto shot = d.screenshot(name + ".png");
        EXPECT_TRUE(shot);
        if (shot) {
            EXPECT_EQ(decode_screenshot(*shot, home()), link->label);
        }
        return link->label;
    };

    open_add_account("Ely.by");
    ASSERT_TRUE(d.click("text_field", "client_id", 60s));
    ASSERT_TRUE(d.type("vornhub"));
    ASSERT_TRUE(d.wait_for(
        [&] {
            const auto field = d.find("text_field", "client_id");
            return field && field->value == "vornhub";
        },
        60s));
    ASSERT_TRUE(d.click("button", "Add and authenticate", 60s));
    const std::string elyby = expect_scannable("authorization_elyby");
    EXPECT_GE(elyby.size(), 240u) << elyby;
    EXPECT_NE(elyby.find("state="), std::string::npos) << elyby;
    ASSERT_TRUE(d.click("button", "Cancel", 60s, "Authorization"));
    ASSERT_TRUE(d.wait_for([&] { return !d.find("window", "Authorization"); }, 60s));

    open_add_account("Telegram");
    ASSERT_TRUE(d.click("text_field", "auth_base_url", 60s));
    ASSERT_TRUE(d.type(server.url("/tg")));
    ASSERT_TRUE(d.wait_for(
        [&] {
            const auto field = d.find("text_field", "auth_base_url");
            return field && field->value == server.url("/tg");
        },
        60s));
    ASSERT_TRUE(d.click("button", "Add and authenticate", 60s));
    EXPECT_EQ(expect_scannable("authorization_telegram"), "https://t.me/" + bot + "?start=c0de42");
    ASSERT_TRUE(d.click("button", "Cancel", 60s, "Authorization"));
    gate.open();

    // The offline sign-in asks for a name in a window of its own.
    open_add_account("Offline");
    ASSERT_TRUE(d.click("button", "Add and authenticate", 60s));
    expect_window_inside(d, "Authorization");
    EXPECT_EQ(d.finish(120s), 0) << d.output();
}

}  // namespace
