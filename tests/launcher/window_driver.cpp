/*
 * Runs an app and a helper script under a private X server, and steers both through files in one
 * output directory. A request is a file that the script finds in its poll loop; the script acts on
 * it, deletes it and creates a matching ".done" file. What the app drew is read from widgets.tsv,
 * whose coordinates become display pixels once the window's corner, read at start, is added. The
 * frame number in that file shows whether anything was drawn since an action. finish() belongs
 * last, as the script answers no requests once the app has ended.
 */
#include "window_driver.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <stb/stb_image.h>

#include "support/required_tools.hpp"
#include "support/temp_home.hpp"

// POSIX leaves this declaration to the program. Both constructors below that build a child's
// environment read it.
extern char** environ;

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the app, waits for its window, notes what X says of it, then carries out the
// test's requests one file at a time; when the app ends (by itself or interrupted)
// writes its exit status.
constexpr const char* DRIVER_SCRIPT = R"SH(#!/bin/sh
exe="$1"; out="$2"; title="$3"; shift 3
# The app runs in a subshell that alone reaps it and then writes its status: a pid that
# the shell had reaped on its own could already belong to another test's process when
# it is signalled (pids come round quickly while many tests run).
(
  "$exe" "$@" >"$out/stdout" 2>"$out/stderr" &
  echo $! >"$out/pid.tmp" && mv "$out/pid.tmp" "$out/pid"
  wait $!
  echo $? >"$out/status.tmp"
  mv "$out/status.tmp" "$out/status"
) &
sub=$!
until [ -e "$out/pid" ]; do sleep 0.05; done
pid=$(cat "$out/pid")
running() { [ ! -e "$out/status" ]; }
finish() {
  running && kill -INT $pid 2>/dev/null
  wait $sub
  exit 0
}
i=0
until xwininfo -name "$title" 2>/dev/null | grep -q IsViewable; do
  i=$((i + 1))
  if [ $i -gt 1800 ] || ! running; then
    echo "no window" >"$out/failure"
    finish
  fi
  sleep 0.1
done
xprop -name "$title" WM_NORMAL_HINTS >"$out/hints" 2>&1
xprop -name "$title" -notype 32c _NET_WM_ICON 2>&1 | head -c 100 >"$out/icon"
xwininfo -name "$title" >"$out/geometry.tmp" && mv "$out/geometry.tmp" "$out/geometry"
i=0
while [ ! -e "$out/done" ] && [ $i -lt 9000 ] && running; do
  if [ -e "$out/click" ]; then
    xdotool mousemove --sync $(cat "$out/click") click 1
    rm -f "$out/click"; : >"$out/click.done"
  fi
  if [ -e "$out/type" ]; then
    xdotool type --delay 50 --file "$out/type"
    rm -f "$out/type"; : >"$out/type.done"
  fi
  if [ -e "$out/shot" ]; then
    import -window root "$out/shot.tmp.png" && mv "$out/shot.tmp.png" "$(cat "$out/shot")"
    rm -f "$out/shot"; : >"$out/shot.done"
  fi
  if [ -e "$out/state" ]; then
    xwininfo -name "$title" >"$out/state.tmp" 2>&1; mv "$out/state.tmp" "$out/state.txt"
    rm -f "$out/state"; : >"$out/state.done"
  fi
  i=$((i + 1))
  sleep 0.1
done
finish
)SH";

// A missing file reads as empty, so callers can poll before it has been written. The error_code
// overload makes a failed lookup count as missing instead of throwing.
std::string read_if_there(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec) ? read_file(file) : std::string();
}

}  // namespace

// Expects tab-separated lines: "frame" with a number, or a widget with at least 12 fields. A
// missing file gives number 0 and no widgets.
DrawnFrame read_frame(const fs::path& file) {
    DrawnFrame frame;
    std::istringstream in(read_if_there(file));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t at = 0;
        // Empty fields are kept, because later code goes by position: "a", tab, tab, "b" gives
        // "a", "" and "b". The push after the loop adds whatever follows the last tab, even
        // nothing.
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            f.push_back(line.substr(at, tab - at));
        f.push_back(line.substr(at));
        if (f.size() == 2 && f[0] == "frame") {
            frame.number = std::stol(f[1]);
            continue;
        }
        // A line cut by a line break in a label is left out.
        if (f.size() < 12) continue;
        // The initialisers follow the member order of DrawnWidget, where the value comes before
        // the scroll bar flag. In the line the flag is field 11 and the value starts at field 12,
        // so the value is left empty here and joined below.
        frame.widgets.push_back({f[0],
                                 f[1],
                                 f[2],
                                 f[3] == "1",
                                 std::stof(f[4]),
                                 std::stof(f[5]),
                                 std::stof(f[6]),
                                 std::stof(f[7]),
                                 {std::stoi(f[8]), std::stoi(f[9]), std::stoi(f[10])},
                                 std::string(),
                                 f.size() > 11 && f[11] == "1"});
        // The value is the rest of the line, tabs and all.
        for (std::size_t i = 12; i < f.size(); ++i)
            frame.widgets.back().value += (i > 12 ? "\t" : "") + f[i];
    }
    return frame;
}

// The key goes into the pattern unescaped, so it must hold no regex characters meant literally.
// The first match counts: "Width: 670" with key "Width" gives 670.
int geometry_value(const std::string& text, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(key + ":\\s+(-?\\d+)"))) return -1;
    return std::stoi(m[1]);
}

// ---- VirtualDisplay ----------------------------------------------------------------

VirtualDisplay::VirtualDisplay(const std::vector<std::string>& args, const fs::path& log,
                               const std::optional<std::vector<std::string>>& env) {
    // The pointers refer to the strings in args, which outlive the spawn call. The list must name
    // at least the program, and the null entry marks its end.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    if (env) {
        environment = *env;
    } else {
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    }
    // Built only once the environment is complete: adding strings later could move them and leave
    // these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added, so descriptor 1 is the log by the time
    // descriptor 2 is made a copy of it. Sharing one open file also shares the offset, so the two
    // streams do not overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id is the child's own pid, which is what lets kill(-pid_)
    // reach what the child started. The setting is ignored without the flag on the next line.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // With pid_ at -1, started() is false and both wait() and the destructor do nothing.
    if (posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
}

// The group is killed before its leader is reaped: until then the pid cannot be reused, so the
// signal cannot hit a stranger.
VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Gives nothing when the limit passes, leaving the process running, or when there is no process
// left to wait for.
std::optional<int> VirtualDisplay::wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // What it started may still hold the display; the group goes with it.
            ::kill(-pid_, SIGKILL);
            // Once reaped, the pid may be given to another process; clearing it keeps the
            // destructor from signalling that one.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // Checked after waitpid, so even a limit of zero looks once.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// The script reads the display number that Xvfb writes to descriptor 3, then execs the command.
// exec keeps the shell's pid, so VirtualDisplay::wait gets the command's own exit status. If Xvfb
// dies, or names no display in 1800 polls of 0.1 s (about 180 s), the status is 1.
std::vector<std::string> under_xvfb(std::vector<std::string> command) {
    // Xvfb takes the first free display itself (numbers chosen by the tests raced each
    // other) and names it only once it accepts connections; its own messages go to the
    // log beside the command's. Without -noreset the server resets whenever its last
    // client leaves, and the driver's xwininfo polls leave often: an app connecting
    // during such a reset is refused.
    static constexpr const char* script = R"SH(
n=$(mktemp) || exit 1
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$n" &
x=$!
i=0
until grep -qx '[0-9][0-9]*' "$n"; do
  i=$((i + 1))
  if [ $i -gt 1800 ] || ! kill -0 $x 2>/dev/null; then
    echo "Xvfb did not start" >&2
    rm -f "$n"
    exit 1
  fi
  sleep 0.1
done
d=$(cat "$n")
rm -f "$n"
# Xvfb goes with the process group when the command ends.
DISPLAY=":$d" XAUTHORITY=/dev/null exec "$@"
)SH";
    // "xvfb" becomes the script's $0, so that "$@" holds exactly the command.
    std::vector<std::string> args = {"sh", "-c", script, "xvfb"};
    args.insert(args.end(), std::make_move_iterator(command.begin()),
                std::make_move_iterator(command.end()));
    return args;
}

// ---- Screenshot --------------------------------------------------------------------

Screenshot::Screenshot(const fs::path& png) {
    int channels = 0;
    // The final 3 asks for RGB whatever the file holds; channels receives the file's own count and
    // is not used. On failure the pointer is null and loaded() is false.
    pixels_ = stbi_load(png.c_str(), &w_, &h_, &channels, 3);
}

Screenshot::~Screenshot() {
    if (pixels_ != nullptr) stbi_image_free(pixels_);
}

// Outside the image, or when none was loaded, each channel is -1, which no real pixel has.
std::array<int, 3> Screenshot::at(int x, int y) const {
    if (pixels_ == nullptr || x < 0 || y < 0 || x >= w_ || y >= h_) return {-1, -1, -1};
    // Rows follow each other at three bytes a pixel: with a width of 1024, point (10, 2) starts at
    // (2 * 1024 + 10) * 3 = 6174.
    const unsigned char* p = pixels_ + (static_cast<std::size_t>(y) * w_ + x) * 3;
    return {p[0], p[1], p[2]};
}

// The tolerance applies to each channel separately. Negative channels are refused first, or a
// point outside the image would pass for black at a tolerance of 1.
bool Screenshot::near(int x, int y, std::array<int, 3> want, int tolerance) const {
    const auto c = at(x, y);
    for (int i = 0; i < 3; ++i)
        if (c[i] < 0 || std::abs(c[i] - want[i]) > tolerance) return false;
    return true;
}

// The rectangle is clamped to the image, so parts outside it count nothing and an empty or
// reversed one gives 0.
int Screenshot::count_near(int x0, int y0, int x1, int y1, std::array<int, 3> want,
                           int tolerance) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(h_, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(w_, x1); ++x) n += near(x, y, want, tolerance);
    return n;
}

// The comparison is strict: with a sum of 360, a pixel of 120, 120, 120 is not counted but 121,
// 120, 120 is.
int Screenshot::count_lighter(int x0, int y0, int x1, int y1, int sum) const {
    int n = 0;
    for (int y = std::max(0, y0); y < std::min(h_, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(w_, x1); ++x) {
            const auto c = at(x, y);
            n += c[0] + c[1] + c[2] > sum;
        }
    return n;
}

// ---- WindowDriver ------------------------------------------------------------------

WindowDriver::WindowDriver(const fs::path& exe, const fs::path& out,
                           const std::vector<std::pair<std::string, std::string>>& env)
    : WindowDriver(exe, out, env, Options{}) {}

// Blocks until the window shows, the app ends or the time is up. A window that never shows does
// not throw; it leaves started() false.
WindowDriver::WindowDriver(const fs::path& exe, const fs::path& out,
                           const std::vector<std::pair<std::string, std::string>>& env,
                           Options options)
    : out_(out) {
    fs::create_directories(out_);
    write_file(out_ / "driver.sh", DRIVER_SCRIPT);
    // The test's values replace this process's: the first of two equal names wins.
    std::vector<std::pair<std::string, std::string>> added = env;
    // The same path that frame() reads.
    added.emplace_back("VORN_TEST_WIDGETS_FILE", (out_ / "widgets.tsv").string());
    std::vector<std::string> environment;
    // Inherited entries whose name the test also sets are dropped, so the child does not see both
    // values.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (std::none_of(added.begin(), added.end(),
                         [&](const auto& kv) { return kv.first == name; }))
            environment.emplace_back(entry);
    }
    for (const auto& [k, v] : added) environment.push_back(k + "=" + v);

    // The order must match the script, which takes $1 to $3 as executable, output directory and
    // title, then passes the rest to the app.
    std::vector<std::string> command = {"sh", (out_ / "driver.sh").string(), exe.string(),
                                        out_.string(), options.title};
    command.insert(command.end(), options.args.begin(), options.args.end());
    display_.emplace(under_xvfb(std::move(command)), out_ / "xvfb.log", environment);
    // The first window may take long on a loaded machine.
    if (display_->started() && wait_for([&] { return fs::exists(out_ / "geometry"); }, 180s)) {
        // The script writes the hints and the icon before it renames geometry into place, so all
        // three can be read from here on.
        shown_ = true;
        const std::string g = geometry();
        // Read once: clicks and screenshot checks rely on the window staying where it first
        // showed.
        origin_ = {geometry_value(g, "Absolute upper-left X"),
                   geometry_value(g, "Absolute upper-left Y")};
    }
}

// "failure" appears when no window came, before the app has been stopped; "status" appears once
// the app has ended.
bool WindowDriver::ended() const {
    return fs::exists(out_ / "status") || fs::exists(out_ / "failure");
}

bool WindowDriver::wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        if (ended()) break;
        std::this_thread::sleep_for(100ms);
    }
    // One more look, since the condition may have come true between the last poll and the app's
    // end.
    return done();
}

DrawnFrame WindowDriver::frame() const {
    return read_frame(out_ / "widgets.tsv");
}

// Each call reads the file anew, so the result is a copy that describes one frame and does not
// follow the widget afterwards.
std::optional<DrawnWidget> WindowDriver::find(std::string_view kind, std::string_view label,
                                              std::string_view window) const {
    for (auto& w : widgets())
        if (w.kind == kind && w.label == label && (window.empty() || w.window == window)) return w;
    return std::nullopt;
}

std::optional<DrawnWidget> WindowDriver::find_last(std::string_view kind,
                                                   std::string_view prefix) const {
    // Overwritten at each match, so the one latest in the file remains.
    std::optional<DrawnWidget> found;
    for (auto& w : widgets())
        if (w.kind == kind && w.label.starts_with(prefix)) found = w;
    return found;
}

// False when the script does not answer in time or the app ends first. Only one request of a given
// name can be pending.
bool WindowDriver::request(const std::string& name, const std::string& body,
                           const std::string& answer, std::chrono::seconds limit) {
    // Leftovers of an earlier request go first, or they would pass for the answer to this one.
    fs::remove(out_ / (name + ".done"));
    if (!answer.empty()) fs::remove(out_ / answer);
    // Written under another name and then renamed, so the script never reads a half-written
    // request.
    const fs::path tmp = out_ / (name + ".tmp");
    write_file(tmp, body);
    fs::rename(tmp, out_ / name);
    return wait_for([&] { return fs::exists(out_ / (name + ".done")); }, limit);
}

bool WindowDriver::click_at(const DrawnWidget& w) {
    // Read before the click, so a frame drawn before the script reports back counts too.
    const long before = frame().number;
    if (!request("click",
                 fmt::format("{} {}", origin_.first + static_cast<int>((w.x0 + w.x1) / 2),
                             origin_.second + static_cast<int>((w.y0 + w.y1) / 2)),
                 "", 60s))
        return false;
    // With the corner at (177, 159), a widget from (100, 20) to (140, 40) was clicked at (297,
    // 189). The result is false if no newer frame follows.
    return wait_for([&] { return frame().number > before; }, 60s);
}

bool WindowDriver::click(std::string_view kind, std::string_view label, std::chrono::seconds limit,
                         std::string_view window) {
    // Filled by the poll below, so the click uses the position from the same frame in which the
    // widget was enabled.
    std::optional<DrawnWidget> w;
    if (!wait_for(
            [&] {
                w = find(kind, label, window);
                return w && w->enabled;
            },
            limit))
        return false;
    return click_at(*w);
}

bool WindowDriver::click_last(std::string_view kind, std::string_view prefix,
                              std::chrono::seconds limit) {
    // Looked up again at each poll, so a later match that appears meanwhile becomes the target.
    std::optional<DrawnWidget> w;
    if (!wait_for(
            [&] {
                w = find_last(kind, prefix);
                return w && w->enabled;
            },
            limit))
        return false;
    return click_at(*w);
}

// The script types with a 50 ms delay, so 120 s covers roughly 2400 characters. The newer frame
// may show only part of the text; a caller that needs all of it should poll the widget's value.
bool WindowDriver::type(const std::string& text) {
    const long before = frame().number;
    if (!request("type", text, "", 120s)) return false;
    return wait_for([&] { return frame().number > before; }, 60s);
}

std::optional<fs::path> WindowDriver::screenshot(const std::string& name) {
    const fs::path path = out_ / name;
    // The script moves the image to the path in the request body. It reports done even when the
    // capture failed, hence the separate check for the file.
    if (!request("shot", path.string(), name, 60s) || !fs::exists(path)) return std::nullopt;
    // copy_file creates no directories, so the one named here must already exist.
    if (const char* keep = std::getenv("VORN_TEST_KEEP_SHOTS"))
        fs::copy_file(path, fs::path(keep) / name, fs::copy_options::overwrite_existing);
    return path;
}

// The text may be xwininfo's error message, since the script keeps that in the same file.
std::optional<std::string> WindowDriver::window_info() {
    if (!request("state", "", "state.txt", 60s)) return std::nullopt;
    return read_if_there(out_ / "state.txt");
}

// Any other text, such as an error or another map state, gives no answer rather than false.
std::optional<bool> WindowDriver::mapped() {
    const auto state = window_info();
    if (!state) return std::nullopt;
    if (state->find("IsViewable") != std::string::npos) return true;
    if (state->find("IsUnMapped") != std::string::npos) return false;
    return std::nullopt;
}

// A snapshot from the start; window_info() asks again.
std::string WindowDriver::geometry() const {
    return read_if_there(out_ / "geometry");
}

std::string WindowDriver::hints() const {
    return read_if_there(out_ / "hints");
}

// Holds only the first 100 bytes of xprop's output.
std::string WindowDriver::icon() const {
    return read_if_there(out_ / "icon");
}

// The line break from echo is cut off so that the id can be used in a path. Empty until the script
// has written it.
std::string WindowDriver::app_pid() const {
    std::string pid = read_if_there(out_ / "pid");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return pid;
}

// The "done" file ends the script's loop, after which it sends SIGINT and waits for the app. The
// limit applies twice, first to the status file and then to the script's own end.
std::optional<int> WindowDriver::finish(std::chrono::seconds limit, bool interrupt) {
    if (interrupt) write_file(out_ / "done", "");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Not wait_for(), which would also stop at "failure", and that file comes before the status.
    while (!fs::exists(out_ / "status") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    if (!fs::exists(out_ / "status")) return std::nullopt;
    // The script ends right after it wrote the status.
    display_->wait(limit);
    // The shell's form of the status: an app killed by signal n gives 128 + n, so 130 for an
    // unhandled SIGINT.
    return std::stoi(read_file(out_ / "status"));
}

// Files that do not exist are skipped, so this works at any stage of a run.
std::string WindowDriver::output() const {
    std::string text;
    for (const char* name : {"stdout", "stderr", "failure", "xvfb.log", "widgets.tsv"}) {
        std::error_code ec;
        if (fs::exists(out_ / name, ec)) text += std::string(name) + ":\n" + read_file(out_ / name);
    }
    return text;
}

}  // namespace test_support
