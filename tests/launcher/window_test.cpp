// Runs the real executable on a virtual X display and looks at what it draws.
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/app/unified_app.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/run_lock.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/style.hpp"
#include "launcher/ui/widgets.hpp"
#include "launcher/ui/window_shell.hpp"
#include "shared/build_constants.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_server.hpp"
#include "support/required_tools.hpp"
#include "support/small_instance.hpp"
#include "support/temp_home.hpp"
#include "updater_test_support.hpp"
#include "window_driver.hpp"
#include "x11_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::DrawnFrame;
using test_support::DrawnWidget;
using test_support::geometry_value;
using test_support::read_file;
using test_support::Screenshot;
using test_support::WindowDriver;
using test_support::write_file;

// The virtual display and the X tools the driver looks at the window with.
#define REQUIRE_DISPLAY_TOOLS() REQUIRE_TOOLS("Xvfb", "xwininfo", "xprop", "import")

constexpr const char* MARKER = "VORN_HUB_FROM_BUILD_TOOL";
// The colours of the look that the screenshots are read for.
constexpr std::array<int, 3> WINDOW_FILL{21, 24, 28}, CARD_FILL{27, 31, 36}, BORDER{46, 53, 61},
    WINDOW_TEXT{198, 205, 213};

std::string last_line(const std::string& text) {
    std::string s = text;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    auto at = s.rfind('\n');
    return at == std::string::npos ? s : s.substr(at + 1);
}

// CPU time (user + system) of a process, in clock ticks.
long cpu_ticks(const std::string& pid) {
    std::string stat = read_file("/proc/" + pid + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

std::size_t count_lines(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The launcher phase fetches its manifest at once; tests that do not serve one point
// it at a port nobody listens on.
launcher::config::Config offline_config() {
    auto config = launcher::config::Config::defaults();
    config.selected_version_manifest_url =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/manifest.json";
    return config;
}
void write_offline_config(const fs::path& data_dir) {
    write_file(data_dir / "config.json",
               launcher::config::runtime_config::serialize_config(offline_config()));
}

std::optional<DrawnWidget> find_in(const DrawnFrame& frame, std::string_view kind,
                                   std::string_view label) {
    for (const auto& w : frame.widgets)
        if (w.kind == kind && w.label == label) return w;
    return std::nullopt;
}

// Where the main screen's card lies, in window points: the central panel less the
// card's outer margins.
struct Area {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
Area card_of(const DrawnWidget& central) {
    namespace style = launcher::app::style;
    const auto& c = style::CARD;
    return {central.x0 + c.margin_left * style::ZOOM, central.y0 + c.margin_top * style::ZOOM,
            central.x1 - c.margin_right * style::ZOOM, central.y1 - c.margin_bottom * style::ZOOM};
}

// A frame of the main screen laid out for good: the top panel has its height and the
// central panel starts below it (the first frame measures the top panel).
std::optional<DrawnFrame> settled_main_screen(WindowDriver& d) {
    std::optional<DrawnFrame> settled;
    d.wait_for(
        [&] {
            DrawnFrame f = d.frame();
            auto top = find_in(f, "window", "top_panel");
            auto central = find_in(f, "window", "central_panel");
            if (f.number < 2 || !top || !central || std::abs(central->y0 - top->y1) > 0.5f)
                return false;
            settled = std::move(f);
            return true;
        },
        120s);
    return settled;
}

// A screenshot that shows the frame: the top panel's bottom line where the frame put
// it. The frame is written down before it is shown, so the first may come too early.
std::optional<fs::path> screenshot_of(WindowDriver& d, const DrawnFrame& frame,
                                      const std::string& name) {
    const auto top = find_in(frame, "window", "top_panel");
    if (!top) return std::nullopt;
    const auto [left, wy] = d.origin();
    std::optional<fs::path> shot;
    d.wait_for(
        [&] {
            shot = d.screenshot(name);
            if (!shot) return false;
            Screenshot s(*shot);
            return s.near(left + 335, wy + static_cast<int>(top->y1) - 1, BORDER, 3);
        },
        60s);
    return shot;
}

class WindowTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        // The tests say themselves whether the app runs as from the build tool.
        if (const char* m = std::getenv(MARKER)) old_marker_ = m;
        ::unsetenv(MARKER);
        fs::create_directories(tmp_dir());
    }
    void TearDown() override {
        if (old_marker_) ::setenv(MARKER, old_marker_->c_str(), 1);
        TempHome::TearDown();
    }

    // Interrupts the launcher: it ends with status 0 and logs its last line.
    void expect_interrupted(WindowDriver& d) {
        EXPECT_EQ(d.finish(120s), 0) << d.output();
        EXPECT_EQ(last_line(read_file(data_dir() / "logs" / "launcher.log")), "INFO - Exiting...");
    }

    std::optional<std::string> old_marker_;
};

TEST_F(WindowTest, LauncherPhaseAtStartShowsTheCardAndEndsOnInterrupt) {
    REQUIRE_DISPLAY_TOOLS();
    write_offline_config(data_dir());
    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out", {{MARKER, ""}});  // present, even empty
    ASSERT_TRUE(d.started()) << d.output();

    // 670 x 450, centred on the 1024 x 768 screen, resizable: no pinned size.
    const std::string geometry = d.geometry();
    EXPECT_EQ(geometry_value(geometry, "Absolute upper-left X"), 177) << geometry;
    EXPECT_EQ(geometry_value(geometry, "Absolute upper-left Y"), 159) << geometry;
    EXPECT_EQ(geometry_value(geometry, "Width"), 670) << geometry;
    EXPECT_EQ(geometry_value(geometry, "Height"), 450) << geometry;
    EXPECT_EQ(d.hints().find("maximum size"), std::string::npos) << d.hints();
    EXPECT_EQ(d.icon().rfind("_NET_WM_ICON = 512, 512,", 0), 0u) << d.icon();

    // The first frame written down is one that showed: not the one in which ImGui
    // measured the top panel and laid the card out too high.
    DrawnFrame first;
    ASSERT_TRUE(d.wait_for([&] { return (first = d.frame()).number > 0; }, 120s)) << d.output();
    {
        const auto top_panel = find_in(first, "window", "top_panel");
        const auto central = find_in(first, "window", "central_panel");
        ASSERT_TRUE(top_panel && central) << d.output();
        EXPECT_FLOAT_EQ(central->y0, top_panel->y1) << "frame " << first.number;
    }

    const auto frame = settled_main_screen(d);
    ASSERT_TRUE(frame) << d.output();
    const auto path = screenshot_of(d, *frame, "card.png");
    ASSERT_TRUE(path) << "no screenshot shows the settled frame";
    Screenshot shot(*path);
    ASSERT_TRUE(shot.loaded());
    const auto [left, top] = d.origin();
    const auto in_window = [&](float x, float y, std::array<int, 3> want, int tolerance = 0) {
        return shot.near(left + static_cast<int>(x), top + static_cast<int>(y), want, tolerance);
    };
    const auto top_panel = *find_in(*frame, "window", "top_panel");
    const Area card = card_of(*find_in(*frame, "window", "central_panel"));

    // The window background around the card.
    EXPECT_TRUE(in_window(card.x0 / 2, (card.y0 + card.y1) / 2, WINDOW_FILL));
    EXPECT_TRUE(in_window((card.x1 + 670) / 2, card.y1 + 10, WINDOW_FILL));
    // The top panel, and the line below it.
    EXPECT_TRUE(in_window(335, 1, WINDOW_FILL));
    EXPECT_TRUE(in_window(335, top_panel.y1 - 1, BORDER, 3));
    // The card's border, one point wide, between the background and the fill.
    bool border = false;
    for (float x = card.x0 - 3; x <= card.x0 + 3; ++x)
        border |= in_window(x, (card.y0 + card.y1) / 2, BORDER, 3);
    EXPECT_TRUE(border);
    // Inside the card, wherever no widget was drawn, its fill shows.
    const float margin = launcher::app::style::CARD.inner_margin * launcher::app::style::ZOOM;
    int free = 0, filled = 0;
    for (float y = card.y0 + margin; y < card.y1 - margin; ++y)
        for (float x = card.x0 + margin; x < card.x1 - margin; x += 10) {
            bool covered = false;
            for (const auto& w : frame->widgets)
                covered |= w.kind != "window" && x > w.x0 - 3 && x < w.x1 + 3 && y > w.y0 - 3 &&
                           y < w.y1 + 3;
            if (covered) continue;
            ++free;
            filled += in_window(x, y, CARD_FILL);
        }
    EXPECT_GT(free, 100);
    EXPECT_GE(filled, free * 9 / 10) << filled << " of " << free << " free points";
    // Every widget of the card lies inside it: nothing is cut off.
    for (const auto& w : frame->widgets)
        if (w.window == "central_panel" && w.kind != "window") {
            EXPECT_GE(w.y0, card.y0) << w.kind << " " << w.label;
            EXPECT_LE(w.y1, card.y1) << w.kind << " " << w.label;
        }
    expect_interrupted(d);
}

TEST_F(WindowTest, SwitchFromTheUpdaterKeepsTheCentreAndPinsTheSize) {
    REQUIRE_DISPLAY_TOOLS();
    write_offline_config(data_dir());
    // The update check finds the build current.
    test_support::FakeServer server;
    server.serve("/api/launchers/macos/archive/version",
                 std::string(shared::build_constants::BUILD_VERSION), "text/plain");
    server.start();
    // The driver waits for the title "Vorn Hub", which the switch sets last.
    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out",
                   {{"VORN_TEST_UPDATE_API_BASE", server.url("/api")}});
    ASSERT_TRUE(d.started()) << d.output();
    std::string geometry;
    EXPECT_TRUE(d.wait_for(
        [&] {
            geometry = d.window_info().value_or("");
            return geometry_value(geometry, "Width") == 670;
        },
        60s));
    // The updater's 300 x 150 window was centred at (512, 384); so is this one.
    EXPECT_EQ(geometry_value(geometry, "Absolute upper-left X"), 177) << geometry;
    EXPECT_EQ(geometry_value(geometry, "Absolute upper-left Y"), 159) << geometry;
    EXPECT_EQ(geometry_value(geometry, "Width"), 670) << geometry;
    EXPECT_EQ(geometry_value(geometry, "Height"), 450) << geometry;
    EXPECT_NE(d.hints().find("minimum size: 670 by 450"), std::string::npos) << d.hints();
    EXPECT_NE(d.hints().find("maximum size: 670 by 450"), std::string::npos) << d.hints();
    expect_interrupted(d);
}

// The progress bar in a screenshot of the updater window: the share of its row
// drawn in the fill colour, and whether text is drawn above it and inside it.
struct BarSeen {
    double fraction = -1;
    bool text_above = false;
    bool text_inside = false;
};

BarSeen find_bar(const Screenshot& shot, int left, int top, int width, int height) {
    const std::array<int, 3> fill{46, 74, 57}, empty{15, 18, 21};
    BarSeen seen;
    int best = 0, best_y = -1;
    int first_y = -1, last_y = -1;
    for (int y = top; y < top + height; ++y) {
        int filled = 0, unfilled = 0;
        for (int x = left; x < left + width; ++x) {
            filled += shot.near(x, y, fill);
            unfilled += shot.near(x, y, empty);
        }
        if (filled + unfilled > width / 2) {
            if (first_y < 0) first_y = y;
            last_y = y;
        }
        if (filled + unfilled > best) {
            best = filled + unfilled;
            best_y = y;
            seen.fraction = static_cast<double>(filled) / (filled + unfilled);
        }
    }
    if (best_y < 0 || first_y < 0) return seen;
    const auto bright = [&](int y) {
        for (int x = left; x < left + width; ++x) {
            auto c = shot.at(x, y);
            if (c[0] > 120 && c[1] > 120 && c[2] > 120) return true;
        }
        return false;
    };
    for (int y = top; y < first_y && !seen.text_above; ++y) seen.text_above = bright(y);
    for (int y = first_y; y <= last_y && !seen.text_inside; ++y) seen.text_inside = bright(y);
    return seen;
}

// The whole self-update on a virtual display: a test build in a fake bundle,
// started without the marker, finds a newer build on the fake server, shows the
// download's progress, swaps the bundle and starts the new executable with the
// same arguments.
TEST_F(WindowTest, SelfUpdateReplacesTheBundleAndRestarts) {
    REQUIRE_DISPLAY_TOOLS();
    const fs::path bundle = home() / "Apps" / "Vorn Hub.app";
    const fs::path exe = bundle / "Contents" / "MacOS" / "vorn_hub";
    fs::create_directories(exe.parent_path());
    fs::copy_file(VORN_HUB_TEST_EXE, exe);
    const fs::path marker = home() / "started_with";

    // The new build: a script that notes its arguments, and 3 MiB that do not
    // compress, so that the download takes a while and counts in MB.
    std::string blob(3u << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : blob) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    const std::string script = "#!/bin/sh\nprintf '%s|' \"$@\" >'" + marker.string() +
                               ".part'\nmv '" + marker.string() + ".part' '" + marker.string() +
                               "'\n";
    const fs::path archive_path = home() / "update.tar.gz";
    test_support::write_archive(
        archive_path, shared::archive::Format::TarGz,
        {test_support::ArchiveItem::dir("update.app"),
         test_support::ArchiveItem::file("update.app/Contents/MacOS/vorn_hub", script, 0755),
         test_support::ArchiveItem::file("update.app/Contents/Info.plist", "new"),
         test_support::ArchiveItem::file("update.app/Contents/Resources/blob", blob)});
    updater_test::FakeUpdateServer server("fedcba9876543210fedcba9876543210fedcba98",
                                          read_file(archive_path));
    server.hold_archive = true;
    server.piece = 64 << 10;
    server.start();

    WindowDriver d(exe, home() / "out", {{"VORN_TEST_UPDATE_API_BASE", server.api()}},
                   {.title = "Vorn Hub Updater", .args = {"--launch"}});
    ASSERT_TRUE(d.started()) << d.output();
    const auto [left, top] = d.origin();

    // Half the archive has come: the bar is half full, with its text.
    BarSeen seen;
    d.wait_for(
        [&] {
            const auto path = d.screenshot("update.png");
            if (!path) return false;
            Screenshot shot(*path);
            if (!shot.loaded() || shot.width() < left + 300 || shot.height() < top + 150)
                return false;
            seen = find_bar(shot, left, top, 300, 150);
            return seen.fraction > 0.4 && seen.fraction < 0.6;
        },
        90s);
    server.release();
    // The old process ends by itself, with 0.
    EXPECT_EQ(d.finish(120s, false), 0) << d.output();
    EXPECT_GT(seen.fraction, 0.4) << "the bar at half the download";
    EXPECT_LT(seen.fraction, 0.6);
    EXPECT_TRUE(seen.text_above) << "\"Downloading update...\" above the bar";
    EXPECT_TRUE(seen.text_inside) << "the MB progress in the bar";

    // The new executable ran with its arguments.
    EXPECT_TRUE(d.wait_for([&] { return fs::exists(marker); }, 60s)) << d.output();
    ASSERT_TRUE(fs::exists(marker)) << d.output();
    EXPECT_EQ(read_file(marker), "--launch|");
    EXPECT_EQ(read_file(bundle / "Contents" / "Info.plist"), "new");
    EXPECT_EQ(read_file(exe), script);
    EXPECT_FALSE(fs::exists(tmp_dir() / "vorn_hub" / "launcher_backup"));
}

// Starts a second launcher beside the test's, without a display: one that gets past the
// run lock ends at the window. Gives its exit status and standard error.
std::pair<int, std::string> start_beside(const fs::path& home) {
    const fs::path err = home / "beside.err";
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY '" VORN_HUB_TEST_EXE "' 2>'" +
                            err.string() + "' >/dev/null";
    const int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, read_file(err)};
}

// A wait for a line in the launcher's log, which two processes append to in turn.
bool log_has(const fs::path& log, const std::string& line) {
    for (int i = 0; i < 1200; ++i) {
        std::error_code ec;
        if (fs::exists(log, ec) && read_file(log).find(line + "\n") != std::string::npos)
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

TEST_F(WindowTest, ASecondLauncherIsRefusedWhileOneRunsInEitherPhase) {
    REQUIRE_DISPLAY_TOOLS();
    write_offline_config(data_dir());
    const std::string no_server =
        "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/api";
    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out", {{"VORN_TEST_UPDATE_API_BASE", no_server}},
                   {.title = "Vorn Hub Updater", .args = {}});
    ASSERT_TRUE(d.started()) << d.output();
    ASSERT_TRUE(
        d.wait_for([&] { return d.find("button", "Proceed to launcher").has_value(); }, 120s))
        << d.output();
    const std::pair<int, std::string> refused{1, "Vorn Hub is already running\n"};
    EXPECT_EQ(start_beside(home()), refused) << "the updater phase holds the lock";

    ASSERT_TRUE(d.click("button", "Proceed to launcher", 60s)) << d.output();
    ASSERT_TRUE(settled_main_screen(d)) << d.output();
    EXPECT_EQ(start_beside(home()), refused) << "so does the launcher phase";

    expect_interrupted(d);
    const auto [status, err] = start_beside(home());
    EXPECT_NE(status, 0) << "no display for it";
    EXPECT_EQ(err.find("already running"), std::string::npos) << err;
}

// The self-update's new build starts while the old one still holds the lock: told that
// it is a restart, it waits for the lock instead of giving up.
TEST_F(WindowTest, TheBuildASelfUpdateStartsWaitsForTheLock) {
    REQUIRE_DISPLAY_TOOLS();
    write_offline_config(data_dir());
    const fs::path bundle = home() / "Apps" / "Vorn Hub.app";
    const fs::path exe = bundle / "Contents" / "MacOS" / "vorn_hub";
    fs::create_directories(exe.parent_path());
    fs::copy_file(VORN_HUB_TEST_EXE, exe);
    // The new build is the test build again, held back until the test has the lock, and
    // run as from the build tool so that it does not update itself once more.
    const fs::path go = home() / "go";
    const std::string script = "#!/bin/sh\nwhile [ ! -e '" + go.string() +
                               "' ]; do sleep 0.1; done\n" + MARKER + "=1 exec '" +
                               VORN_HUB_TEST_EXE + "' \"$@\"\n";
    const fs::path archive_path = home() / "update.tar.gz";
    test_support::write_archive(
        archive_path, shared::archive::Format::TarGz,
        {test_support::ArchiveItem::dir("update.app"),
         test_support::ArchiveItem::file("update.app/Contents/MacOS/vorn_hub", script, 0755)});
    updater_test::FakeUpdateServer server("fedcba9876543210fedcba9876543210fedcba98",
                                          read_file(archive_path));
    server.start();

    WindowDriver d(exe, home() / "out", {{"VORN_TEST_UPDATE_API_BASE", server.api()}},
                   {.title = "Vorn Hub Updater", .args = {}});
    ASSERT_TRUE(d.started()) << d.output();
    // The old process ends by itself; the new one waits for the go.
    const fs::path status = home() / "out" / "status";
    ASSERT_TRUE(d.wait_for([&] { return fs::exists(status); }, 120s)) << d.output();
    EXPECT_EQ(read_file(status), "0\n");

    // Someone holds the lock when the new build asks for it; once they let go, it runs.
    std::optional<shared::Result<shared::files::FileLock>> held(
        launcher::utils::lock_run(data_dir()));
    ASSERT_TRUE(*held) << "the old process let go of the lock when it ended";
    write_file(go, "");
    const fs::path log = data_dir() / "logs" / "launcher.log";
    EXPECT_TRUE(log_has(log, "INFO - Waiting for the launcher that started this one to end"))
        << read_file(log);
    held.reset();
    EXPECT_TRUE(log_has(log, "INFO - Running from the build tool, skipping the auto-update"))
        << read_file(log);
    EXPECT_EQ(read_file(log).find("already running"), std::string::npos) << read_file(log);
}

TEST_F(WindowTest, IdleWindowDrawsNothingAndUsesNoCpu) {
    REQUIRE_DISPLAY_TOOLS();
    // The manifest and the new-instance window's lists fail at once, each with a line in
    // the log: after both, nothing is left that asks for a frame.
    test_support::FakeServer server;
    server.http().Get(".*",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server.start();
    auto config = launcher::config::Config::defaults();
    config.selected_version_manifest_url = server.url("/manifest.json");
    write_file(data_dir() / "config.json",
               launcher::config::runtime_config::serialize_config(config));
    WindowDriver d(
        VORN_HUB_TEST_EXE, home() / "out",
        {{MARKER, "1"}, {"SPDLOG_LEVEL", "trace"}, {"VORN_TEST_LOADER_BASE", server.url()}});
    ASSERT_TRUE(d.started()) << d.output();
    const auto frame = settled_main_screen(d);
    ASSERT_TRUE(frame) << d.output();
    ASSERT_TRUE(screenshot_of(d, *frame, "idle.png"));
    const fs::path log = data_dir() / "logs" / "launcher.log";
    ASSERT_TRUE(d.wait_for(
        [&] {
            const std::string text = read_file(log);
            const auto manifest = text.find("Error fetching version manifest");
            const auto lists = text.find("Error getting metadata");
            return manifest != std::string::npos && lists != std::string::npos &&
                   text.rfind("TRACE - Waiting for events") > std::max(manifest, lists) &&
                   last_line(text) == "TRACE - Waiting for events";
        },
        120s))
        << read_file(log);
    const std::string pid = d.app_pid();
    ASSERT_FALSE(pid.empty());

    // Over ten seconds without input: no frame, and next to no CPU.
    const std::size_t frames_before = count_lines(read_file(log), "Frame ");
    const long start = cpu_ticks(pid);
    std::this_thread::sleep_for(10s);
    const long cpu = cpu_ticks(pid) - start;
    const std::string after = read_file(log);
    EXPECT_GT(frames_before, 0u);
    EXPECT_EQ(count_lines(after, "Frame "), frames_before) << "frames were drawn without input";
    EXPECT_EQ(last_line(after), "TRACE - Waiting for events");
    // A window that redraws even four times a second uses about 2 % CPU here.
    EXPECT_GE(cpu, 0);
    EXPECT_LE(cpu, ::sysconf(_SC_CLK_TCK) / 10) << "ticks over ten idle seconds";
    expect_interrupted(d);
}

// The whole road of the sync button in a real window: the launcher fetches a fake
// manifest, the button is clicked where the window drew it, the progress window shows
// while a file is held back, and then the instance is up to date in green.
TEST_F(WindowTest, SyncButtonSyncsTheInstanceOnScreen) {
    REQUIRE_DISPLAY_TOOLS();
    REQUIRE_TOOLS("xdotool");

    test_support::Gate gate;
    std::atomic<int> held{0};
    test_support::BodyTable table;
    test_support::FakeServer server;
    server.http().Get("/small-a/client.jar", [&](const httplib::Request&, httplib::Response& res) {
        ++held;
        gate.wait(120s);
        res.set_content("client jar of small-a", "application/octet-stream");
    });
    table.attach(server);
    server.start();
    const auto instance =
        test_support::serve_small_instance(table, server.url(), "small-a", "A", home() / "scratch");
    table.put("/manifest.json", test_support::manifest_json({instance.info}));
    auto config = launcher::config::Config::defaults();
    config.selected_version_manifest_url = server.url("/manifest.json");
    config.selected_instance_name = "A";
    write_file(data_dir() / "config.json",
               launcher::config::runtime_config::serialize_config(config));

    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out", {{MARKER, "1"}});
    ASSERT_TRUE(d.started()) << d.output();
    const auto [left, top] = d.origin();
    ASSERT_TRUE(settled_main_screen(d)) << d.output();

    // The metadata came: the button is enabled.
    ASSERT_TRUE(d.click("button", "Sync instance", 180s)) << d.output();

    // The sync runs, held at the client jar: its window shows the bar and the button.
    std::optional<DrawnWidget> window, bar, cancel;
    ASSERT_TRUE(d.wait_for(
        [&] {
            const DrawnFrame f = d.frame();
            window = find_in(f, "window", "Instance sync progress");
            bar = find_in(f, "progress_bar", "");
            for (const auto& w : f.widgets)
                if (w.kind == "progress_bar") bar = w;
            cancel = find_in(f, "button", "Cancel download");
            return window && bar && cancel && held.load() > 0;
        },
        120s))
        << d.output();
    auto shot_path = d.screenshot("sync_progress.png");
    ASSERT_TRUE(shot_path);
    {
        Screenshot shot(*shot_path);
        ASSERT_TRUE(shot.loaded());
        // The bar's empty part and the button's fill, where the window said.
        EXPECT_GT(shot.count_near(left + int(bar->x0), top + int(bar->y0), left + int(bar->x1),
                                  top + int(bar->y1), {15, 18, 21}, 2),
                  20);
        EXPECT_GT(shot.count_near(left + int(cancel->x0), top + int(cancel->y0),
                                  left + int(cancel->x1), top + int(cancel->y1), {34, 39, 46}, 2),
                  20);
        // The button's text is drawn in the text colour.
        EXPECT_GT(shot.count_near(left + int(cancel->x0), top + int(cancel->y0),
                                  left + int(cancel->x1), top + int(cancel->y1), WINDOW_TEXT, 30),
                  3);
    }

    gate.open();
    std::optional<DrawnWidget> synced;
    ASSERT_TRUE(d.wait_for(
        [&] {
            const DrawnFrame f = d.frame();
            synced = find_in(f, "label", "Instance up-to-date");
            return synced && !find_in(f, "window", "Instance sync progress");
        },
        120s))
        << d.output();
    EXPECT_EQ(synced->colour, (std::array<int, 3>{121, 181, 138}));
    shot_path = d.screenshot("sync_done.png");
    ASSERT_TRUE(shot_path);
    {
        Screenshot shot(*shot_path);
        ASSERT_TRUE(shot.loaded());
        // Small text is blended into the card: its pixels lean to the green's hue.
        int green = 0;
        for (int y = top + int(synced->y0); y < top + int(synced->y1); ++y)
            for (int x = left + int(synced->x0); x < left + int(synced->x1); ++x) {
                const auto c = shot.at(x, y);
                green += c[1] - c[0] > 25 && c[1] - c[2] > 12;
            }
        EXPECT_GT(green, 20) << "the line is green";
    }
    // Marked up to date, off the GUI thread, a moment later.
    const fs::path meta = data_dir() / "instances" / "A" / "meta.json";
    EXPECT_TRUE(d.wait_for(
        [&] {
            return fs::exists(meta) && read_file(meta).find("\"UpToDate\"") != std::string::npos;
        },
        60s));
    gate.open();
    EXPECT_EQ(d.finish(120s), 0) << d.output();
    for (const auto& [path, bytes] : instance.files)
        EXPECT_EQ(read_file(data_dir() / path), bytes) << path;
}

// The account windows in a real window: "+" opens "Add account", Ely.by shows its two
// fields with the secret masked, and a Telegram sign-in against a fake service posts
// its link, whose QR code in the "Authorization" window reads back as that link.
TEST_F(WindowTest, AccountWindowsShowTheElyByFieldsAndAScannableCode) {
    REQUIRE_DISPLAY_TOOLS();
    REQUIRE_TOOLS("xdotool", "zbarimg");

    test_support::Gate gate;
    std::atomic<int> polls{0};
    test_support::FakeServer server;
    server.http().Get("/tg/info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"bot_username":"vornbot"})", "application/json");
    });
    server.http().Post("/tg/login/start", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"code":"c0de42","intermediate_token":"it"})", "application/json");
    });
    server.http().Post("/tg/login/poll", [&](const httplib::Request&, httplib::Response& res) {
        ++polls;
        gate.wait(120s);
        res.status = 500;
    });
    server.start();
    const std::string link = "https://t.me/vornbot?start=c0de42";
    write_offline_config(data_dir());

    // The system's link opener, replaced: it writes down what it was asked to open.
    const fs::path bin = home() / "bin";
    const fs::path opened = home() / "opened";
    fs::create_directories(bin);
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" >\"" + opened.string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out",
                   {{MARKER, "1"}, {"PATH", bin.string() + ":" + (path ? path : "")}});
    ASSERT_TRUE(d.started()) << d.output();
    ASSERT_TRUE(settled_main_screen(d)) << d.output();
    const auto has = [&](std::string_view kind, std::string_view label) {
        return d.wait_for([&] { return d.find(kind, label).has_value(); }, 120s);
    };

    // The account row's "+" comes after the instance row's.
    ASSERT_TRUE(d.click_last("button", "+", 120s)) << d.output();
    ASSERT_TRUE(has("window", "Add account")) << d.output();
    ASSERT_TRUE(d.click("combo", "new_account_type", 60s)) << d.output();
    ASSERT_TRUE(d.click("combo_item", "Ely.by", 60s)) << d.output();
    ASSERT_TRUE(has("label", "Client ID:")) << d.output();
    ASSERT_TRUE(has("label", "Client Secret:"));
    ASSERT_TRUE(d.click("password_field", "client_secret", 60s));
    ASSERT_TRUE(d.type("hunter2"));
    // The mask, never the secret, is what the window holds.
    std::optional<DrawnWidget> secret;
    ASSERT_TRUE(d.wait_for(
        [&] {
            secret = d.find("password_field", "client_secret");
            return secret && secret->value == "*******";
        },
        60s));
    EXPECT_EQ(read_file(home() / "out" / "widgets.tsv").find("hunter2"), std::string::npos);
    auto shot_path = d.screenshot("add_account_elyby.png");
    ASSERT_TRUE(shot_path);
    {
        Screenshot shot(*shot_path);
        ASSERT_TRUE(shot.loaded());
        const auto [left, top] = d.origin();
        // Seven mask dots in the field, in the text colour.
        EXPECT_GT(shot.count_near(left + int(secret->x0), top + int(secret->y0),
                                  left + int(secret->x1), top + int(secret->y1), WINDOW_TEXT, 40),
                  7);
    }

    ASSERT_TRUE(d.click("combo", "new_account_type", 60s));
    ASSERT_TRUE(d.click("combo_item", "Telegram", 60s));
    ASSERT_TRUE(d.click("text_field", "auth_base_url", 60s));
    ASSERT_TRUE(d.type(server.url("/tg")));
    ASSERT_TRUE(d.wait_for(
        [&] {
            auto field = d.find("text_field", "auth_base_url");
            return field && field->value == server.url("/tg");
        },
        60s));
    ASSERT_TRUE(d.click("button", "Add and authenticate", 60s));

    ASSERT_TRUE(has("window", "Authorization")) << d.output();
    ASSERT_TRUE(has("image", "auth_qr"));
    ASSERT_TRUE(has("hyperlink", link));
    ASSERT_TRUE(d.wait_for([&] { return polls.load() > 0; }, 60s));
    shot_path = d.screenshot("authorization_qr.png");
    ASSERT_TRUE(shot_path);
    // What zbarimg says besides the code (it asks D-Bus for a session) goes apart.
    const fs::path decoded = home() / "decoded", said = home() / "zbarimg.log";
    const std::string command =
        "zbarimg --raw -q " + shot_path->string() + " >" + decoded.string() + " 2>" + said.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(said);
    std::string text = read_file(decoded);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, link);
    EXPECT_TRUE(d.wait_for([&] { return fs::exists(opened); }, 60s));
    EXPECT_EQ(read_file(opened), link);
    gate.open();
    EXPECT_EQ(d.finish(120s), 0) << d.output();
}

// The new-instance window in a real window: "+" opens it over documents a fake serves,
// a game version, Forge and a name are chosen on screen, and the loader version combo
// is open with Forge's promoted versions marked.
TEST_F(WindowTest, NewInstanceWindowWithTheForgeCombo) {
    REQUIRE_DISPLAY_TOOLS();
    REQUIRE_TOOLS("xdotool");

    test_support::BodyTable table;
    test_support::FakeServer server;
    table.attach(server);
    server.start();
    const auto fixture = [](const char* name) {
        return read_file(fs::path(VORN_FIXTURES_DIR) / name);
    };
    {
        std::string manifest = fixture("mojang/version_manifest_v2.json");
        // A few versions of the real manifest: the list fits on screen.
        const auto start = manifest.find("\"versions\"");
        std::string kept;
        for (const char* id : {"1.21.1", "1.20.1", "1.12.2", "1.7.10"}) {
            const auto at = manifest.find(fmt::format("\"id\": \"{}\"", id), start);
            ASSERT_NE(at, std::string::npos) << id;
            const auto open = manifest.rfind('{', at);
            const auto close = manifest.find('}', at);
            if (!kept.empty()) kept += ",";
            kept += manifest.substr(open, close - open + 1);
        }
        table.put("/mc/game/version_manifest_v2.json",
                  "{\"latest\": {}, \"versions\": [" + kept + "]}");
    }
    table.put("/net/minecraftforge/forge/promotions_slim.json",
              fixture("loaders/forge_promotions_slim.json"));
    table.put("/net/minecraftforge/forge/maven-metadata.json",
              fixture("loaders/forge_maven_metadata.json"));
    table.put("/releases/net/neoforged/neoforge/maven-metadata.xml",
              fixture("loaders/neoforge_maven_metadata.xml"));
    table.put("/v2/versions/loader/1.20.1", fixture("loaders/fabric_loader_listing_1.20.1.json"));
    write_offline_config(data_dir());

    WindowDriver d(VORN_HUB_TEST_EXE, home() / "out",
                   {{MARKER, "1"}, {"VORN_TEST_LOADER_BASE", server.url()}});
    ASSERT_TRUE(d.started()) << d.output();
    ASSERT_TRUE(settled_main_screen(d)) << d.output();
    // Clicks the widget, then waits for what the click shows.
    const auto click_then = [&](std::string_view kind, std::string_view label,
                                std::string_view shows_kind, std::string_view shows) {
        return d.click(kind, label, 120s) &&
               d.wait_for([&] { return d.find(shows_kind, shows).has_value(); }, 60s);
    };
    ASSERT_TRUE(click_then("button", "+", "combo", "versions")) << d.output();
    ASSERT_TRUE(click_then("combo", "versions", "combo_item", "1.20.1")) << d.output();
    ASSERT_TRUE(click_then("combo_item", "1.20.1", "combo", "loaders")) << d.output();
    ASSERT_TRUE(click_then("combo", "loaders", "combo_item", "Forge")) << d.output();
    ASSERT_TRUE(click_then("combo_item", "Forge", "combo", "loader_versions")) << d.output();
    ASSERT_TRUE(d.click("text_field", "instance_name", 60s));
    ASSERT_TRUE(d.type("Forge pack"));
    ASSERT_TRUE(d.wait_for([&] { return d.find("button", "Create instance").has_value(); }, 60s))
        << d.output();
    ASSERT_TRUE(click_then("combo", "loader_versions", "combo_item", "47.3.0 (recommended)"))
        << d.output();

    std::optional<DrawnWidget> recommended, latest, window;
    ASSERT_TRUE(d.wait_for(
        [&] {
            const DrawnFrame f = d.frame();
            recommended = find_in(f, "combo_item", "47.3.0 (recommended)");
            latest = find_in(f, "combo_item", "47.4.0 (latest)");
            window = find_in(f, "window", "New instance");
            return recommended && latest && window &&
                   find_in(f, "combo_item", "47.0.1").has_value();
        },
        60s))
        << d.output();
    const auto shot_path = d.screenshot("new_instance_forge.png");
    ASSERT_TRUE(shot_path);
    {
        Screenshot shot(*shot_path);
        ASSERT_TRUE(shot.loaded());
        const auto [left, top] = d.origin();
        // The open list's entries carry their text, in the text colour.
        for (const auto& item : {*recommended, *latest})
            EXPECT_GT(shot.count_near(left + int(item.x0), top + int(item.y0), left + int(item.x1),
                                      top + int(item.y1), WINDOW_TEXT, 30),
                      3)
                << item.label;
    }
    EXPECT_EQ(d.finish(120s), 0) << d.output();
    EXPECT_EQ(server.requests("/v2/versions/loader/1.20.1"), 1u);
}

// The shell itself in a real window, inside this test process: it draws Russian
// text and icon buttons through the launcher's fonts, takes a screenshot, and
// closes the window the way the user does (the loop ends, the exit hook runs).
constexpr const char* ON_DISPLAY = "VORN_TEST_ON_DISPLAY";

struct ProbeResult {
    bool exited = false;
    bool shot_taken = false;
    launcher::app::Rect origin;
    std::vector<std::pair<ImVec2, ImVec2>> rects;  // of the four probes, in order
};

class ProbeApp final : public launcher::app::window_shell::ShellApp {
  public:
    ProbeApp(fs::path shot, ProbeResult& result) : shot_(std::move(shot)), result_(result) {}

    void update(launcher::app::GuiContext& gui) override {
        namespace widgets = launcher::app::widgets;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        widgets::begin_window("probe", "probe", nullptr, ImGuiWindowFlags_NoDecoration);
        // The same number of characters: a font without Cyrillic draws the first
        // line as the second.
        for (const char* text : LABELS) widgets::label(text);
        for (const char* text : BUTTONS) widgets::button(text);
        widgets::end_window();
        if (++frames_ < 5) {
            gui.request_repaint();
            return;
        }
        if (frames_ > 5) return;
        for (const char* text : LABELS) add_rect(text);
        for (const char* text : BUTTONS) add_rect(text);
        result_.origin = gui.outer_rect().value_or(launcher::app::Rect{});
        // The frame on screen is the one before this one, laid out the same.
        const std::string command = "import -window root " + shot_.string();
        result_.shot_taken = std::system(command.c_str()) == 0;
        gui.send_command(launcher::app::ViewportCommand::close());
    }
    std::array<float, 4> clear_color(const ImGuiStyle&) const override { return {0, 0, 0, 1}; }
    void on_exit() override { result_.exited = true; }

    static constexpr const char* LABELS[] = {"Проверка обновлений", "???????????????????"};
    static constexpr const char* BUTTONS[] = {"🔄", "?"};

  private:
    void add_rect(const char* label) {
        const auto* w = launcher::app::widgets::recorder().find(label);
        result_.rects.push_back(w ? std::pair{w->min, w->max} : std::pair{ImVec2(), ImVec2()});
    }
    fs::path shot_;
    ProbeResult& result_;
    int frames_ = 0;
};

// Pixels that differ between two regions of the same size.
int differing(const Screenshot& shot, int ax, int ay, int bx, int by, int w, int h) {
    int n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) n += shot.at(ax + x, ay + y) != shot.at(bx + x, by + y);
    return n;
}

void draw_on_display() {
    // Mesa's driver leaves a few allocations behind when the window system shuts
    // down and unloads it; kept loaded, its frames still name it at exit, where
    // the suppressions for it apply.
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        ::dlopen(lib, RTLD_LAZY | RTLD_NODELETE);
    const fs::path shot_path = fs::path(std::getenv(ON_DISPLAY)) / "probe.png";
    ProbeResult result;
    namespace ua = launcher::app::unified_app;
    auto status = launcher::app::window_shell::run_native(
        ua::window_options(ua::Phase::Launcher),
        [&](const launcher::app::GuiHandle& gui)
            -> shared::Result<std::unique_ptr<launcher::app::window_shell::ShellApp>> {
            // The launcher's own look and fonts.
            auto created = ua::create_app(offline_config(), false, ua::Phase::Launcher, gui);
            if (!created) return std::unexpected(created.error());
            launcher::app::widgets::recorder().start();
            return std::make_unique<ProbeApp>(shot_path, result);
        });
    ASSERT_TRUE(status.has_value()) << status.error().debug();
    EXPECT_TRUE(result.exited) << "the exit hook runs once the window closes";
    ASSERT_TRUE(result.shot_taken);
    ASSERT_EQ(result.rects.size(), 4u);
    Screenshot shot(shot_path);
    ASSERT_TRUE(shot.loaded());
    const auto region = [&](int i) {
        const auto& [min, max] = result.rects[i];
        return std::array<int, 4>{static_cast<int>(result.origin.x + min.x),
                                  static_cast<int>(result.origin.y + min.y),
                                  static_cast<int>(max.x - min.x), static_cast<int>(max.y - min.y)};
    };
    for (auto [a, b] : {std::pair{0, 1}, std::pair{2, 3}}) {
        auto ra = region(a), rb = region(b);
        const int w = std::min(ra[2], rb[2]), h = std::min(ra[3], rb[3]);
        ASSERT_GT(w, 4);
        ASSERT_GT(h, 4);
        // Glyphs of their own, not question marks.
        EXPECT_GT(differing(shot, ra[0], ra[1], rb[0], rb[1], w, h), w * h / 20) << "probe " << a;
        std::set<std::array<int, 3>> colours;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) colours.insert(shot.at(ra[0] + x, ra[1] + y));
        EXPECT_GT(colours.size(), 3u) << "probe " << a << " draws something";
    }
}

// Runs the current test again on a virtual display, where ON_DISPLAY is set.
void run_on_display() {
    REQUIRE_DISPLAY_TOOLS();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    test_support::TempDir dir;
    ::setenv(ON_DISPLAY, dir.path().c_str(), 1);
    const std::string old_lsan = std::getenv("LSAN_OPTIONS") ? std::getenv("LSAN_OPTIONS") : "";
    ::setenv("LSAN_OPTIONS", "suppressions=" VORN_LSAN_SUPPRESSIONS, 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    test_support::VirtualDisplay display(test_support::under_xvfb({self, filter}),
                                         dir.path() / "inner.log");
    ::unsetenv(ON_DISPLAY);
    if (old_lsan.empty())
        ::unsetenv("LSAN_OPTIONS");
    else
        ::setenv("LSAN_OPTIONS", old_lsan.c_str(), 1);
    ASSERT_TRUE(display.started());
    std::optional<int> rc = display.wait(120s);
    EXPECT_EQ(rc, 0) << read_file(dir.path() / "inner.log");
}

TEST(ShellOnDisplayTest, DrawsCyrillicAndIconsAndClosesNormally) {
    if (std::getenv(ON_DISPLAY) == nullptr) return run_on_display();
    draw_on_display();
}

TEST(ShellOnDisplayTest, LauncherClosedByTheUserEndsWithStatusZero) {
    if (std::getenv(ON_DISPLAY) == nullptr) return run_on_display();
    const fs::path home = fs::path(std::getenv(ON_DISPLAY)) / "home";
    fs::create_directories(home / "tmp");
    write_offline_config(home / ".local/share/vorn_hub");
    // Leak checking is off for this run: Mesa's driver, unloaded when the window
    // system shuts down, leaves allocations no suppression can name. The shell's
    // own close path is checked for leaks by the test above.
    std::vector<std::string> env{"HOME=" + home.string(),
                                 "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                 "TMPDIR=" + (home / "tmp").string(),
                                 "VORN_HUB_FROM_BUILD_TOOL=1",
                                 "ASAN_OPTIONS=detect_leaks=0",
                                 std::string("DISPLAY=") + std::getenv("DISPLAY")};
    if (const char* xauth = std::getenv("XAUTHORITY"))
        env.push_back(std::string("XAUTHORITY=") + xauth);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The test build: its new-instance window loads from nowhere instead of the services.
    char* argv[] = {const_cast<char*>(VORN_HUB_TEST_EXE), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VORN_HUB_TEST_EXE, nullptr, nullptr, argv, envp.data()), 0);

    const bool closed = x11_window::close_when_shown("Vorn Hub", 500ms, 60s);
    if (!closed) ::kill(pid, SIGKILL);
    ASSERT_TRUE(closed) << "no window";

    int status = -1;
    for (int i = 0; i < 600; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(100ms);
        status = -1;
    }
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = read_file(home / ".local/share/vorn_hub/logs/launcher.log");
    EXPECT_EQ(log.find("Exiting..."), std::string::npos) << "closed, not interrupted";
}

}  // namespace
