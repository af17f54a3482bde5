// Runs the real executable on a virtual X display and looks at what it draws.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

// Starts the app, waits for its window, records the window's geometry and size
// hints, takes a screenshot, interrupts the app and writes its exit status.
constexpr const char* SCRIPT = R"(#!/bin/sh
exe="$1"; out="$2"
"$exe" >"$out/stdout" 2>"$out/stderr" &
pid=$!
i=0
until xwininfo -root -tree 2>/dev/null | grep -q '"Vorn Hub"'; do
  i=$((i + 1))
  if [ $i -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
    echo "no window" >"$out/failure"
    kill -INT $pid 2>/dev/null
    wait $pid
    echo $? >"$out/status"
    exit 0
  fi
  sleep 0.1
done
# The first frames are drawn right after the window maps.
sleep 2
xwininfo -name "Vorn Hub" >"$out/geometry"
xprop -name "Vorn Hub" WM_NORMAL_HINTS >"$out/hints"
import -window root "$out/shot.png"
kill -INT $pid
wait $pid
echo $? >"$out/status"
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

class WindowTest : public test_support::TempHome {};

TEST_F(WindowTest, DrawsBothLanguagesAndEndsOnInterrupt) {
    if (!have_xvfb_run()) GTEST_SKIP() << "xvfb-run is not installed";

    fs::create_directories(tmp_dir());
    const fs::path out = home() / "out";
    fs::create_directories(out);
    write_file(home() / "run.sh", SCRIPT);

    const std::string command = "xvfb-run -a -s '-screen 0 1024x768x24' sh '" +
                                (home() / "run.sh").string() + "' '" VORN_HUB_EXE "' '" +
                                out.string() + "' >'" + (out / "xvfb.log").string() + "' 2>&1";
    int rc = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << read_file(out / "xvfb.log");
    ASSERT_FALSE(fs::exists(out / "failure")) << read_file(out / "stderr");

    EXPECT_EQ(read_file(out / "status"), "0\n") << read_file(out / "stderr");
    EXPECT_EQ(last_line(read_file(data_dir() / "logs" / "launcher.log")), "INFO - Exiting...");

    // 670 x 450 and not resizable: GLFW pins the minimum and maximum size.
    const std::string geometry = read_file(out / "geometry");
    EXPECT_EQ(geometry_value(geometry, "Width"), 670) << geometry;
    EXPECT_EQ(geometry_value(geometry, "Height"), 450) << geometry;
    const std::string hints = read_file(out / "hints");
    EXPECT_NE(hints.find("minimum size: 670 by 450"), std::string::npos) << hints;
    EXPECT_NE(hints.find("maximum size: 670 by 450"), std::string::npos) << hints;

    int width = 0, height = 0, channels = 0;
    stbi_uc* shot = stbi_load((out / "shot.png").c_str(), &width, &height, &channels, 3);
    ASSERT_NE(shot, nullptr) << stbi_failure_reason();
    const int left = geometry_value(geometry, "Absolute upper-left X");
    const int top = geometry_value(geometry, "Absolute upper-left Y");
    ASSERT_TRUE(left >= 0 && top >= 0 && left + 670 <= width && top + 450 <= height);

    const auto colour = [&](int x, int y) {
        const stbi_uc* p = shot + (static_cast<std::size_t>(y) * width + x) * 3;
        return (p[0] << 16) | (p[1] << 8) | p[2];
    };
    // The background is what the middle of the window shows; text sits at the top left.
    const int background = colour(left + 335, top + 300);
    std::map<int, int> text_colours;
    int text_rows = 0, bands = 0;
    bool in_band = false;
    for (int y = top + 1; y < top + 449; ++y) {
        bool row_has_text = false;
        for (int x = left + 1; x < left + 669; ++x) {
            int c = colour(x, y);
            if (c == background) continue;
            row_has_text = true;
            ++text_colours[c];
        }
        if (row_has_text) ++text_rows;
        if (row_has_text && !in_band) ++bands;
        in_band = row_has_text;
    }
    stbi_image_free(shot);

    // Anti-aliased glyphs give many shades; a blank or single-colour frame gives none.
    EXPECT_GT(text_colours.size(), 1u);
    EXPECT_GT(text_rows, 10);
    // One band of rows per line of text: English, then Russian.
    EXPECT_EQ(bands, 2);
}

}  // namespace
