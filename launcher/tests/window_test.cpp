// Runs the real executable on a virtual X display and looks at what it draws.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "support/temp_home.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;
using test_support::write_file;

// Starts the app and waits for its window; records the window's geometry and
// size hints; then hands the test screenshots, one at a time, until the test
// writes "done" (the first frame may take a while on a loaded machine);
// finally interrupts the app and writes its exit status.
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
until xwininfo -root -tree 2>/dev/null | grep -q '"Vorn Hub"'; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
    echo "no window" >"$out/failure"
    finish
  fi
  sleep 0.1
done
xwininfo -name "Vorn Hub" >"$out/geometry"
xprop -name "Vorn Hub" WM_NORMAL_HINTS >"$out/hints"
i=0
while [ ! -e "$out/done" ] && [ $i -lt 600 ]; do
  if [ ! -e "$out/shot.png" ]; then
    import -window root "$out/shot.tmp.png" && mv "$out/shot.tmp.png" "$out/shot.png"
  fi
  i=$((i + 1))
  sleep 0.1
done
finish
)";

bool have_xvfb_run() {
    return std::system("command -v xvfb-run >/dev/null 2>&1") == 0;
}

int geometry_value(const std::string& text, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(key + ":\\s+(-?\\d+)"))) return -1;
    return std::stoi(m[1]);
}

std::string last_line(const std::string& text) {
    std::string s = text;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    auto at = s.rfind('\n');
    return at == std::string::npos ? s : s.substr(at + 1);
}

// What the window area of a screenshot holds besides its background.
struct Drawn {
    std::size_t colours = 0;  // distinct non-background colours
    int rows = 0;             // pixel rows with any of them
    int bands = 0;            // runs of such rows: one per line of text
};

std::optional<Drawn> analyse(const fs::path& png, int left, int top, int width, int height) {
    int w = 0, h = 0, channels = 0;
    stbi_uc* shot = stbi_load(png.c_str(), &w, &h, &channels, 3);
    if (shot == nullptr) return std::nullopt;
    if (left < 0 || top < 0 || left + width > w || top + height > h) {
        stbi_image_free(shot);
        return std::nullopt;
    }
    const auto colour = [&](int x, int y) {
        const stbi_uc* p = shot + (static_cast<std::size_t>(y) * w + x) * 3;
        return (p[0] << 16) | (p[1] << 8) | p[2];
    };
    // The text sits at the top left; the middle shows the background. The
    // outermost pixels are the frame's border.
    const int background = colour(left + width / 2, top + height * 2 / 3);
    std::set<int> colours;
    Drawn d;
    bool in_band = false;
    for (int y = top + 1; y < top + height - 1; ++y) {
        bool row_drawn = false;
        for (int x = left + 1; x < left + width - 1; ++x) {
            int c = colour(x, y);
            if (c == background) continue;
            row_drawn = true;
            colours.insert(c);
        }
        if (row_drawn) ++d.rows;
        if (row_drawn && !in_band) ++d.bands;
        in_band = row_drawn;
    }
    stbi_image_free(shot);
    d.colours = colours.size();
    return d;
}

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
    bool started() const { return pid_ > 0; }

    // The exit status once it ends within `limit`.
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

class WindowTest : public test_support::TempHome {};

TEST_F(WindowTest, DrawsBothLanguagesAndEndsOnInterrupt) {
    if (!have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";

    fs::create_directories(tmp_dir());
    const fs::path out = home() / "out";
    fs::create_directories(out);
    write_file(home() / "run.sh", SCRIPT);

    Display display({"xvfb-run", "-a", "-s", "-screen 0 1024x768x24", "sh",
                     (home() / "run.sh").string(), VORN_HUB_EXE, out.string()},
                    out / "xvfb.log");
    ASSERT_TRUE(display.started());

    // Screenshots until the first frame shows (or the script gives up).
    std::optional<Drawn> drawn;
    std::string geometry;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(out / "status")) {
        if (fs::exists(out / "shot.png")) {
            geometry = read_file(out / "geometry");
            drawn = analyse(out / "shot.png", geometry_value(geometry, "Absolute upper-left X"),
                            geometry_value(geometry, "Absolute upper-left Y"), 670, 450);
            if (drawn && drawn->rows > 0) break;
            fs::remove(out / "shot.png");
        }
        std::this_thread::sleep_for(100ms);
    }
    write_file(out / "done", "");
    std::optional<int> rc = display.wait(60s);
    ASSERT_EQ(rc, 0) << read_file(out / "xvfb.log");
    ASSERT_FALSE(fs::exists(out / "failure")) << read_file(out / "stderr");

    EXPECT_EQ(read_file(out / "status"), "0\n") << read_file(out / "stderr");
    EXPECT_EQ(last_line(read_file(data_dir() / "logs" / "launcher.log")), "INFO - Exiting...");

    // 670 x 450 and not resizable: GLFW pins the minimum and maximum size.
    EXPECT_EQ(geometry_value(geometry, "Width"), 670) << geometry;
    EXPECT_EQ(geometry_value(geometry, "Height"), 450) << geometry;
    const std::string hints = read_file(out / "hints");
    EXPECT_NE(hints.find("minimum size: 670 by 450"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 670 by 450"), std::string::npos) << hints;

    ASSERT_TRUE(drawn.has_value()) << "no usable screenshot";
    // Anti-aliased glyphs give many shades; a blank or single-colour frame gives none.
    EXPECT_GT(drawn->colours, 1u);
    EXPECT_GT(drawn->rows, 10);
    // One band of rows per line of text: English, then Russian.
    EXPECT_EQ(drawn->bands, 2);
}

}  // namespace
