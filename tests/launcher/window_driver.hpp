// Drives the real launcher window on a virtual X display: the test build writes down
// every frame's widgets, and the driver clicks them, types, takes screenshots and asks
// whether the window is mapped, through a small script that runs beside the app.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace test_support {

// One widget as the test build wrote it down.
struct DrawnWidget {
    std::string kind, window, label;
    bool enabled = false;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    std::array<int, 3> colour{};
    std::string value;
    // A window, or a combo's open list, drew a vertical scroll bar.
    bool scrollbar = false;
};

// The widgets of the frame in `file`, and its number (0 when the file has none).
struct DrawnFrame {
    long number = 0;
    std::vector<DrawnWidget> widgets;
};
DrawnFrame read_frame(const std::filesystem::path& file);

// Holds a fake server's answer back until the test opens it (so that a window that
// shows only while the work runs can be looked at).
class Gate {
  public:
    // Waits until the gate is open, or `limit` passes.
    void wait(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        opened_.wait_for(lock, limit, [&] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// A number written as `key: <n>` in xwininfo's report; -1 when it is not there.
int geometry_value(const std::string& xwininfo, const std::string& key);

// A virtual display (or any command) and everything it starts, in a process group of their own
// that goes with this object.
class VirtualDisplay {
  public:
    // `env` replaces this process's environment when given.
    VirtualDisplay(const std::vector<std::string>& args, const std::filesystem::path& log,
                   const std::optional<std::vector<std::string>>& env = std::nullopt);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    bool started() const { return pid_ > 0; }
    // Its exit status once it ends within `limit` (-1 when a signal ended it).
    std::optional<int> wait(std::chrono::seconds limit);

  private:
    pid_t pid_ = -1;
};

// The arguments that start `command` on a virtual display of its own.
std::vector<std::string> under_xvfb(std::vector<std::string> command);

// A screenshot, read back as RGB.
class Screenshot {
  public:
    explicit Screenshot(const std::filesystem::path& png);
    ~Screenshot();
    Screenshot(const Screenshot&) = delete;
    Screenshot& operator=(const Screenshot&) = delete;

    bool loaded() const { return pixels_ != nullptr; }
    int width() const { return w_; }
    int height() const { return h_; }
    std::array<int, 3> at(int x, int y) const;
    bool near(int x, int y, std::array<int, 3> want, int tolerance = 0) const;
    // Pixels of the rectangle [x0, x1) × [y0, y1) within `tolerance` of `want`.
    int count_near(int x0, int y0, int x1, int y1, std::array<int, 3> want, int tolerance) const;
    // Pixels of the rectangle whose channels add up to more than `sum`: the strokes of
    // text, which is much lighter than the dark fills around it.
    int count_lighter(int x0, int y0, int x1, int y1, int sum) const;

  private:
    int w_ = 0, h_ = 0;
    unsigned char* pixels_ = nullptr;
};

class WindowDriver {
  public:
    struct Options {
        // The title of the window to wait for, whose corner the widgets' points start at.
        std::string title = "Vorn Hub";
        // The app's arguments.
        std::vector<std::string> args;
    };

    // Starts `exe` on a virtual display with `env` added to this process's environment; what
    // the run leaves (its output, screenshots) goes to `out`.
    WindowDriver(const std::filesystem::path& exe, const std::filesystem::path& out,
                 const std::vector<std::pair<std::string, std::string>>& env = {});
    WindowDriver(const std::filesystem::path& exe, const std::filesystem::path& out,
                 const std::vector<std::pair<std::string, std::string>>& env, Options options);
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    // The window showed.
    bool started() const { return shown_; }
    // Polls `done` until it holds or `limit` passes (or the app is gone).
    bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit);
    // The last frame's widgets, and its number.
    DrawnFrame frame() const;
    std::vector<DrawnWidget> widgets() const { return frame().widgets; }
    // The first widget of `kind` with `label` (in `window`, when one is given).
    std::optional<DrawnWidget> find(std::string_view kind, std::string_view label,
                                    std::string_view window = {}) const;
    // The last widget of `kind` whose label starts with `prefix` (the account row's "+"
    // comes after the instance row's).
    std::optional<DrawnWidget> find_last(std::string_view kind, std::string_view prefix) const;
    // Waits for the enabled widget and clicks its middle; false when it did not show.
    bool click(std::string_view kind, std::string_view label, std::chrono::seconds limit,
               std::string_view window = {});
    bool click_last(std::string_view kind, std::string_view prefix, std::chrono::seconds limit);
    // Clicks the middle of `w` and waits for a frame drawn after the click.
    bool click_at(const DrawnWidget& w);
    // Types `text` into whatever has the keyboard, and waits for a frame drawn after it.
    bool type(const std::string& text);
    // A screenshot of the display, kept as `name` in the output directory (and copied to
    // $VORN_TEST_KEEP_SHOTS when that is set).
    std::optional<std::filesystem::path> screenshot(const std::string& name);
    // What xwininfo says of the window now; none when it cannot be told.
    std::optional<std::string> window_info();
    // Whether the window is mapped now; none when it cannot be told.
    std::optional<bool> mapped();
    // What xwininfo, and xprop of the size hints and the icon, said once the window showed.
    std::string geometry() const;
    std::string hints() const;
    std::string icon() const;
    // The window's upper-left corner on the display.
    std::pair<int, int> origin() const { return origin_; }
    // The app's process id.
    std::string app_pid() const;
    // The app's exit status once it ends within `limit`; the driver interrupts it first
    // unless `interrupt` is false.
    std::optional<int> finish(std::chrono::seconds limit, bool interrupt = true);
    // What the app printed, and the last frame's widgets, for failure messages.
    std::string output() const;

  private:
    bool request(const std::string& name, const std::string& body, const std::string& answer,
                 std::chrono::seconds limit);
    bool ended() const;

    std::filesystem::path out_;
    std::optional<VirtualDisplay> display_;
    bool shown_ = false;
    std::pair<int, int> origin_{0, 0};
};

// Opens a combo and clicks the entry that starts with `item`.
inline bool pick(WindowDriver& d, std::string_view combo, std::string_view item) {
    using namespace std::chrono_literals;
    return d.click("combo", combo, 120s) && d.click_last("combo_item", item, 120s);
}

}  // namespace test_support
