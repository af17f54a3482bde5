// The settings windows in the real launcher on a virtual X display, in Russian: the
// main screen, the Instance settings window and the Settings window with a custom
// manifest URL, opened with clicks where the window drew the buttons.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
using test_support::DrawnWidget;
using test_support::write_file;

// A window that ImGui has sized and placed at the centre of the 670×450 window: not its
// first, measuring frame, which is recorded but not drawn.
bool settled(const std::optional<DrawnWidget>& window) {
    return window && std::abs((window->x0 + window->x1) / 2 - 335) < 2 &&
           std::abs((window->y0 + window->y1) / 2 - 225) < 2;
}

// Pixels of a widget's rectangle that are much lighter than the dark fills around
// them: the strokes of its text.
int light_pixels(const test_support::Screenshot& shot, std::pair<int, int> origin,
                 const DrawnWidget& w) {
    const auto [left, top] = origin;
    return shot.count_lighter(left + int(w.x0), top + int(w.y0), left + int(w.x1), top + int(w.y1),
                              3 * 140);
}

class SettingsWindowTest : public test_support::TempHome {};

TEST_F(SettingsWindowTest, SettingsWindowsOnScreenInRussian) {
    REQUIRE_TOOLS("Xvfb", "xwininfo", "import", "xdotool");
    test_support::BodyTable table;
    test_support::FakeServer server;
    table.attach(server);
    server.start();
    const auto instance =
        test_support::serve_small_instance(table, server.url(), "small-a", "A", home() / "scratch");
    table.put("/manifest.json", test_support::manifest_json({instance.info}));
    const std::string custom = server.url("/manifest.json");
    auto config = launcher::config::Config::defaults();
    config.lang = launcher::lang::Lang::Russian;
    config.extra_version_manifest_urls = {custom};
    config.selected_version_manifest_url = custom;
    config.selected_instance_name = "A";
    config.xmx["A"] = "2048M";
    write_file(data_dir() / "config.json",
               launcher::config::runtime_config::serialize_config(config));

    fs::create_directories(tmp_dir());
    test_support::WindowDriver driver(VORN_HUB_TEST_EXE, home() / "out",
                                      {{"VORN_HUB_FROM_BUILD_TOOL", "1"}});
    ASSERT_TRUE(driver.started()) << driver.output();
    const auto find = [&](std::string_view kind, std::string_view label,
                          std::string_view window = {}) {
        return driver.find(kind, label, window);
    };

    // The metadata came: the instance's "⚙" is enabled. The window takes the Java path
    // when it opens, so it opens once the Java check has found this machine's java.
    std::optional<DrawnWidget> sync, gear;
    ASSERT_TRUE(driver.wait_for(
        [&] {
            sync = find("button", "Синхронизировать версию");
            gear = find("button", "⚙", "central_panel");
            const auto java = driver.find_last("label", "Java ");
            return sync && sync->enabled && gear && gear->enabled && java &&
                   java->label.ends_with("установлена");
        },
        180s))
        << driver.output();
    auto shot = driver.screenshot("main_screen_russian.png");
    ASSERT_TRUE(shot);
    {
        test_support::Screenshot s(*shot);
        ASSERT_TRUE(s.loaded());
        EXPECT_GT(light_pixels(s, driver.origin(), *sync), 30) << "the Russian label is drawn";
    }

    driver.click_at(*gear);
    std::optional<DrawnWidget> window, memory;
    ASSERT_TRUE(driver.wait_for(
        [&] {
            window = find("window", "Настройки версии");
            memory = find("slider", "memory");
            return settled(window) && memory && find("label", "Выбранный путь к Java:");
        },
        60s))
        << driver.output();
    shot = driver.screenshot("instance_settings.png");
    ASSERT_TRUE(shot);
    {
        test_support::Screenshot s(*shot);
        ASSERT_TRUE(s.loaded());
        EXPECT_GT(light_pixels(s, driver.origin(), *window), 100);
    }

    std::optional<DrawnWidget> top_gear;
    top_gear = find("button", "⚙", "top_panel");
    ASSERT_TRUE(top_gear);
    driver.click_at(*top_gear);
    std::optional<DrawnWidget> url, bin;
    ASSERT_TRUE(driver.wait_for(
        [&] {
            if (!settled(find("window", "Настройки"))) return false;
            url = find("label", custom, "Настройки");
            bin = find("button", "🗑", "Настройки");
            return url && bin && find("combo", "manifest_source", "Настройки");
        },
        60s))
        << driver.output();
    // No local instance uses the custom URL yet.
    EXPECT_TRUE(bin->enabled);
    shot = driver.screenshot("settings.png");
    ASSERT_TRUE(shot);
    {
        test_support::Screenshot s(*shot);
        ASSERT_TRUE(s.loaded());
        EXPECT_GT(light_pixels(s, driver.origin(), *url), 30) << "the URL is drawn";
    }

    EXPECT_EQ(driver.finish(120s), 0) << driver.output();
}

}  // namespace
