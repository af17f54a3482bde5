#include "window_driver.hpp"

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

#include "support/required_tools.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the app, waits for its window, then carries out the test's requests one file at
// a time; when the app ends (by itself or interrupted) writes its exit status.
constexpr const char* DRIVER_SCRIPT = R"SH(#!/bin/sh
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
while [ ! -e "$out/done" ] && [ $i -lt 9000 ] && kill -0 $pid 2>/dev/null; do
  if [ -e "$out/click" ]; then
    xdotool mousemove $(cat "$out/click")
    sleep 0.3
    xdotool click 1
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
    xwininfo -name "Vorn Hub" >"$out/state.tmp" 2>&1; mv "$out/state.tmp" "$out/state.txt"
    rm -f "$out/state"; : >"$out/state.done"
  fi
  i=$((i + 1))
  sleep 0.1
done
finish
)SH";

int geometry_value(const std::string& text, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(key + ":\\s+(-?\\d+)"))) return -1;
    return std::stoi(m[1]);
}

}  // namespace

std::vector<DrawnWidget> read_widgets(const fs::path& file) {
    std::vector<DrawnWidget> out;
    std::error_code ec;
    if (!fs::exists(file, ec)) return out;
    std::istringstream in(read_file(file));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            f.push_back(line.substr(at, tab - at));
        f.push_back(line.substr(at));
        if (f.size() < 11) continue;
        out.push_back({f[0],
                       f[1],
                       f[2],
                       f[3] == "1",
                       std::stof(f[4]),
                       std::stof(f[5]),
                       std::stof(f[6]),
                       std::stof(f[7]),
                       {std::stoi(f[8]), std::stoi(f[9]), std::stoi(f[10])},
                       f.size() > 11 ? f[11] : std::string()});
    }
    return out;
}

WindowDriver::WindowDriver(const fs::path& exe, const fs::path& out,
                           const std::vector<std::pair<std::string, std::string>>& env)
    : out_(out) {
    fs::create_directories(out_);
    write_file(out_ / "driver.sh", DRIVER_SCRIPT);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.push_back("VORN_TEST_WIDGETS_FILE=" + (out_ / "widgets.tsv").string());
    for (const auto& [k, v] : env) environment.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::vector<std::string> args = {"xvfb-run",
                                           "-n",
                                           display_number(),
                                           "-s",
                                           "-screen 0 1024x768x24",
                                           "sh",
                                           (out_ / "driver.sh").string(),
                                           exe.string(),
                                           out_.string()};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const fs::path log = out_ / "xvfb.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The first window may take long on a loaded machine.
    if (pid_ > 0 && wait_for([&] { return fs::exists(out_ / "geometry"); }, 180s)) {
        const std::string geometry = read_file(out_ / "geometry");
        origin_ = {geometry_value(geometry, "Absolute upper-left X"),
                   geometry_value(geometry, "Absolute upper-left Y")};
    }
}

WindowDriver::~WindowDriver() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool WindowDriver::wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        if (fs::exists(out_ / "status") || fs::exists(out_ / "failure")) break;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

std::vector<DrawnWidget> WindowDriver::widgets() const {
    return read_widgets(out_ / "widgets.tsv");
}

std::optional<DrawnWidget> WindowDriver::find(std::string_view kind, std::string_view label) const {
    for (auto& w : widgets())
        if (w.kind == kind && w.label == label) return w;
    return std::nullopt;
}

bool WindowDriver::request(const std::string& name, const std::string& body,
                           const std::string& answer, std::chrono::seconds limit) {
    fs::remove(out_ / (name + ".done"));
    if (!answer.empty()) fs::remove(out_ / answer);
    const fs::path tmp = out_ / (name + ".tmp");
    write_file(tmp, body);
    fs::rename(tmp, out_ / name);
    return wait_for([&] { return fs::exists(out_ / (name + ".done")); }, limit);
}

void WindowDriver::click_at(const DrawnWidget& w) {
    request("click",
            fmt::format("{} {}", origin_.first + static_cast<int>((w.x0 + w.x1) / 2),
                        origin_.second + static_cast<int>((w.y0 + w.y1) / 2)),
            "", 60s);
}

bool WindowDriver::click(std::string_view kind, std::string_view label,
                         std::chrono::seconds limit) {
    std::optional<DrawnWidget> w;
    if (!wait_for(
            [&] {
                w = find(kind, label);
                return w && w->enabled;
            },
            limit))
        return false;
    click_at(*w);
    return true;
}

void WindowDriver::type(const std::string& text) {
    request("type", text, "", 60s);
}

std::optional<fs::path> WindowDriver::screenshot(const std::string& name) {
    const fs::path path = out_ / name;
    if (!request("shot", path.string(), name, 60s) || !fs::exists(path)) return std::nullopt;
    if (const char* keep = std::getenv("VORN_TEST_KEEP_SHOTS"))
        fs::copy_file(path, fs::path(keep) / name, fs::copy_options::overwrite_existing);
    return path;
}

std::optional<bool> WindowDriver::mapped() {
    if (!request("state", "", "state.txt", 60s)) return std::nullopt;
    const std::string state = read_file(out_ / "state.txt");
    if (state.find("IsViewable") != std::string::npos) return true;
    if (state.find("IsUnMapped") != std::string::npos) return false;
    return std::nullopt;
}

std::optional<int> WindowDriver::finish(std::chrono::seconds limit, bool interrupt) {
    if (interrupt) write_file(out_ / "done", "");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(out_ / "status")) break;
        std::this_thread::sleep_for(100ms);
    }
    if (!fs::exists(out_ / "status")) return std::nullopt;
    // The script ends right after it wrote the status.
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return std::stoi(read_file(out_ / "status"));
}

std::string WindowDriver::output() const {
    std::string text;
    for (const char* name : {"stdout", "stderr", "failure", "xvfb.log"}) {
        std::error_code ec;
        if (fs::exists(out_ / name, ec)) text += std::string(name) + ":\n" + read_file(out_ / name);
    }
    return text;
}

}  // namespace test_support
