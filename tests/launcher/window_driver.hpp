// Drives the real launcher window on a virtual X display: the test build writes down
// every frame's widgets, and the driver clicks them, types, takes screenshots and asks
// whether the window is mapped, through a small script that runs beside the app.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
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
};

std::vector<DrawnWidget> read_widgets(const std::filesystem::path& file);

class WindowDriver {
  public:
    // Starts `exe` under xvfb-run with `env` added to this process's environment; what
    // the run leaves (its output, screenshots) goes to `out`.
    WindowDriver(const std::filesystem::path& exe, const std::filesystem::path& out,
                 const std::vector<std::pair<std::string, std::string>>& env = {});
    ~WindowDriver();
    WindowDriver(const WindowDriver&) = delete;
    WindowDriver& operator=(const WindowDriver&) = delete;

    bool started() const { return pid_ > 0; }
    // Polls `done` until it holds or `limit` passes (or the app is gone).
    bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit);
    // The last frame's widgets.
    std::vector<DrawnWidget> widgets() const;
    std::optional<DrawnWidget> find(std::string_view kind, std::string_view label) const;
    // Waits for an enabled widget and clicks its middle.
    bool click(std::string_view kind, std::string_view label, std::chrono::seconds limit);
    void click_at(const DrawnWidget& w);
    // Types `text` into whatever has the keyboard.
    void type(const std::string& text);
    // A screenshot of the display, kept as `name` in the output directory.
    std::optional<std::filesystem::path> screenshot(const std::string& name);
    // Whether the window titled "Vorn Hub" is mapped now; none when it cannot be told.
    std::optional<bool> mapped();
    // The window's upper-left corner on the display.
    std::pair<int, int> origin() const { return origin_; }
    // The app's exit status once it ends within `limit`; the driver interrupts it first
    // unless `interrupt` is false.
    std::optional<int> finish(std::chrono::seconds limit, bool interrupt = true);
    // What the app printed, for failure messages.
    std::string output() const;

  private:
    bool request(const std::string& name, const std::string& body, const std::string& answer,
                 std::chrono::seconds limit);

    std::filesystem::path out_;
    pid_t pid_ = -1;
    std::pair<int, int> origin_{0, 0};
};

}  // namespace test_support
