// The settings windows in the real launcher on a virtual X display, in Russian: the
// main screen, the Instance settings window and the Settings window with a custom
// manifest URL, opened with clicks where the window drew the buttons.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "launcher/config/runtime_config.hpp"
#include "support/fake_server.hpp"
#include "support/required_tools.hpp"
#include "support/small_instance.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

// Starts the launcher, waits for its window, then serves the test's requests until it
// writes "done": "click" holds "x y" to click at, "want_shot" asks for a screenshot.
constexpr const char* SCRIPT = R"(#!/bin/sh
exe="$1"; out="$2"
"$exe" >"$out/stdout" 2>"$out/stderr" &
pid=$!
finish() {
  kill -INT $pid 2>/dev/null
  wait $pid
  echo $? >"$out/status.tmp"
  mv "$out/status.tmp" "$out/status"
  exit 0
}
i=0
until xwininfo -name "Vorn Hub" 2>/dev/null | grep -q IsViewable; do
  i=$((i + 1))
  if [ $i -gt 1800 ] || ! kill -0 $pid 2>/dev/null; then
    echo "no window" >"$out/failure"
    finish
  fi
  sleep 0.1
done
xwininfo -name "Vorn Hub" >"$out/geometry.tmp" && mv "$out/geometry.tmp" "$out/geometry"
i=0
while [ ! -e "$out/done" ] && [ $i -lt 3000 ]; do
  if [ -e "$out/click" ]; then
    xdotool mousemove $(cat "$out/click")
    sleep 0.3
    xdotool click 1
    rm -f "$out/click"
  fi
  if [ -e "$out/want_shot" ]; then
    rm -f "$out/want_shot"
    import -window root "$out/shot.tmp.png" && mv "$out/shot.tmp.png" "$out/shot.png"
  fi
  i=$((i + 1))
  sleep 0.1
done
finish
)";

// xvfb-run and everything it starts, in a process group of their own.
class Display {
  public:
    Display(const std::vector<std::string>& args, const fs::path& log) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        if (posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~Display() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    bool started() const { return pid_ > 0; }

    std::optional<int> wait(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

  private:
    pid_t pid_ = -1;
};

struct Shot {
    int w = 0, h = 0;
    stbi_uc* pixels = nullptr;
    explicit Shot(const fs::path& png) {
        int channels = 0;
        pixels = stbi_load(png.c_str(), &w, &h, &channels, 3);
    }
    ~Shot() {
        if (pixels) stbi_image_free(pixels);
    }
    Shot(const Shot&) = delete;
    Shot& operator=(const Shot&) = delete;
    std::array<int, 3> at(int x, int y) const {
        const stbi_uc* p = pixels + (static_cast<std::size_t>(y) * w + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

// One widget as the test build wrote it down.
struct Widget {
    std::string kind, window, label;
    bool enabled = false;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

std::vector<Widget> read_widgets(const fs::path& file) {
    std::vector<Widget> out;
    if (!fs::exists(file)) return out;
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            f.push_back(line.substr(at, tab - at));
        f.push_back(line.substr(at));
        if (f.size() < 11) continue;
        out.push_back({f[0], f[1], f[2], f[3] == "1", std::stof(f[4]), std::stof(f[5]),
                       std::stof(f[6]), std::stof(f[7])});
    }
    return out;
}

std::optional<Widget> find_widget(const std::vector<Widget>& all, std::string_view kind,
                                  std::string_view label, std::string_view window = {}) {
    for (const auto& w : all)
        if (w.kind == kind && w.label == label && (window.empty() || w.window == window)) return w;
    return std::nullopt;
}

// A window that ImGui has sized and placed at the centre of the 670×450 window: not its
// first, measuring frame, which is recorded but not drawn.
bool settled(const std::optional<Widget>& window) {
    return window && std::abs((window->x0 + window->x1) / 2 - 335) < 2 &&
           std::abs((window->y0 + window->y1) / 2 - 225) < 2;
}

int geometry_value(const std::string& text, const std::string& key) {
    const auto at = text.find(key + ":");
    if (at == std::string::npos) return -1;
    return std::atoi(text.c_str() + at + key.size() + 1);
}

// Pixels of a widget's rectangle that are much lighter than the dark fills around
// them: the strokes of its text.
int light_pixels(const Shot& shot, int left, int top, const Widget& w) {
    int n = 0;
    for (int y = top + int(w.y0); y < std::min(shot.h, top + int(w.y1)); ++y)
        for (int x = left + int(w.x0); x < std::min(shot.w, left + int(w.x1)); ++x) {
            const auto c = shot.at(x, y);
            n += c[0] + c[1] + c[2] > 3 * 140;
        }
    return n;
}

class SettingsWindowTest : public test_support::TempHome {};

TEST_F(SettingsWindowTest, SettingsWindowsOnScreenInRussian) {
    REQUIRE_TOOLS("xvfb-run", "xwininfo", "import", "xdotool");
    const char* marker = "VORN_HUB_FROM_BUILD_TOOL";
    std::optional<std::string> old_marker;
    if (const char* m = std::getenv(marker)) old_marker = m;
    ::setenv(marker, "1", 1);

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
    const fs::path out = home() / "out";
    fs::create_directories(out);
    const fs::path widgets_file = out / "widgets.tsv";
    ::setenv("VORN_TEST_WIDGETS_FILE", widgets_file.c_str(), 1);
    write_file(home() / "run.sh", SCRIPT);
    Display display({"xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "sh",
                     (home() / "run.sh").string(), VORN_HUB_TEST_EXE, out.string()},
                    out / "xvfb.log");
    ::unsetenv("VORN_TEST_WIDGETS_FILE");
    if (old_marker)
        ::setenv(marker, old_marker->c_str(), 1);
    else
        ::unsetenv(marker);
    ASSERT_TRUE(display.started());

    const auto wait_for = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && !fs::exists(out / "status")) {
            if (done()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return done();
    };
    const auto screenshot = [&](const char* name) -> std::optional<fs::path> {
        fs::remove(out / "shot.png");
        write_file(out / "want_shot", "");
        if (!wait_for([&] { return fs::exists(out / "shot.png"); }, 60s)) return std::nullopt;
        if (const char* dir = std::getenv("VORN_TEST_KEEP_SHOTS")) {
            fs::copy_file(out / "shot.png", fs::path(dir) / name,
                          fs::copy_options::overwrite_existing);
            fs::copy_file(widgets_file, fs::path(dir) / (std::string(name) + ".tsv"),
                          fs::copy_options::overwrite_existing);
        }
        return out / "shot.png";
    };
    int left = 0, top = 0;
    const auto click = [&](const Widget& w) {
        write_file(out / "click", fmt::format("{} {}", left + int((w.x0 + w.x1) / 2),
                                              top + int((w.y0 + w.y1) / 2)));
    };

    // The metadata came: the instance's "⚙" is enabled.
    std::optional<Widget> sync, gear;
    ASSERT_TRUE(wait_for(
        [&] {
            auto all = read_widgets(widgets_file);
            sync = find_widget(all, "button", "Синхронизировать версию");
            gear = find_widget(all, "button", "⚙", "central_panel");
            return sync && sync->enabled && gear && gear->enabled && fs::exists(out / "geometry");
        },
        180s))
        << read_file(out / "stderr");
    const std::string geometry = read_file(out / "geometry");
    left = geometry_value(geometry, "Absolute upper-left X");
    top = geometry_value(geometry, "Absolute upper-left Y");
    auto shot = screenshot("main_screen_russian.png");
    ASSERT_TRUE(shot);
    {
        Shot s(*shot);
        ASSERT_NE(s.pixels, nullptr);
        EXPECT_GT(light_pixels(s, left, top, *sync), 30) << "the Russian label is drawn";
    }

    click(*gear);
    std::optional<Widget> window, memory;
    ASSERT_TRUE(wait_for(
        [&] {
            auto all = read_widgets(widgets_file);
            window = find_widget(all, "window", "Настройки версии");
            memory = find_widget(all, "slider", "memory");
            return settled(window) && memory && find_widget(all, "label", "Путь к Java не выбран");
        },
        60s))
        << read_file(out / "stderr");
    shot = screenshot("instance_settings.png");
    ASSERT_TRUE(shot);
    {
        Shot s(*shot);
        ASSERT_NE(s.pixels, nullptr);
        EXPECT_GT(light_pixels(s, left, top, *window), 100);
    }

    std::optional<Widget> top_gear;
    top_gear = find_widget(read_widgets(widgets_file), "button", "⚙", "top_panel");
    ASSERT_TRUE(top_gear);
    click(*top_gear);
    std::optional<Widget> url, bin;
    ASSERT_TRUE(wait_for(
        [&] {
            auto all = read_widgets(widgets_file);
            if (!settled(find_widget(all, "window", "Настройки"))) return false;
            url = find_widget(all, "label", custom, "Настройки");
            bin = find_widget(all, "button", "🗑", "Настройки");
            return url && bin && find_widget(all, "combo", "manifest_source", "Настройки");
        },
        60s))
        << read_file(out / "stderr");
    // No local instance uses the custom URL yet.
    EXPECT_TRUE(bin->enabled);
    shot = screenshot("settings.png");
    ASSERT_TRUE(shot);
    {
        Shot s(*shot);
        ASSERT_NE(s.pixels, nullptr);
        EXPECT_GT(light_pixels(s, left, top, *url), 30) << "the URL is drawn";
    }

    write_file(out / "done", "");
    ASSERT_EQ(display.wait(120s), 0) << read_file(out / "xvfb.log");
    EXPECT_EQ(read_file(out / "status"), "0\n") << read_file(out / "stderr");
}

}  // namespace
