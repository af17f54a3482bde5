// The progress bar that background work reports to and a panel draws.
//
// Frames are drawn only on demand, so progress asks for one: at most one repaint
// per 11 ms while amounts arrive, and one at once when the work finishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/lang.hpp"
#include "launcher/ui/gui_context.hpp"
#include "shared/progress.hpp"

namespace launcher::app::progress_bar {

using shared::progress::ProgressUnit;

struct ProgressBarState {
    std::optional<ProgressUnit> unit;
    std::optional<lang::LangMessage> message;
    std::uint64_t length = 0;
    std::uint64_t progress = 0;
};

// The text inside the bar: "5.00 / 10.00 MB" with a unit, "3 / 10" without.
std::string progress_text(const ProgressBarState& state);
// progress / length; 0 / 0 is an empty bar.
float fraction(const ProgressBarState& state);

class GuiProgressBar final : public shared::progress::ProgressBar<lang::LangMessage> {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` is the monotonic clock; tests give a fake one.
    explicit GuiProgressBar(GuiHandle gui, Clock clock = {});

    void set_message(lang::LangMessage message) override;
    void set_length(std::uint64_t length) override;
    void inc(std::uint64_t delta) override;
    void finish() override;
    void set_unit(ProgressUnit unit) override;

    // Asks for a frame when more than 10 ms have passed since the last request.
    void update_gui_if_needed();
    // The message (when there is one) and the bar, on the GUI thread.
    void render(lang::Lang lang) const;

    ProgressBarState state() const;

  private:
    std::chrono::steady_clock::time_point now() const;

    GuiHandle gui_;
    Clock clock_;
    mutable std::mutex state_mutex_;
    ProgressBarState state_;
    std::mutex repaint_mutex_;
    std::chrono::steady_clock::time_point last_repaint_;
};

using GuiProgressHandle = std::shared_ptr<GuiProgressBar>;

}  // namespace launcher::app::progress_bar

namespace launcher::app {
using progress_bar::GuiProgressBar;
}
