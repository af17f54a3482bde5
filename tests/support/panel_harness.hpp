// Headless panel tests: an ImGui context without a renderer, a GUI handle that
// counts repaint requests, and an io_context as the runtime, so that tasks run only
// when a step runs them. Header-only, for the launcher's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "launcher/app/panel.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/widgets.hpp"
#include "support/headless_gui.hpp"

namespace test_support {

class PanelHarness {
  public:
    PanelHarness() : gui(std::make_shared<launcher::app::GuiContext>()) {}

    launcher::app::panel::Executor executor() { return io.get_executor(); }
    std::uint64_t repaints() const { return gui->repaint_requests(); }

    // Runs the tasks that are ready, draws one frame with `draw` inside a full-size
    // window, and returns what the frame recorded.
    std::vector<launcher::app::widgets::Recorded> step(const std::function<void()>& draw) {
        run_ready();
        return draw_only(draw);
    }

    // One frame without running any task: what the frame starts stays pending.
    std::vector<launcher::app::widgets::Recorded> draw_only(const std::function<void()>& draw) {
        gui->frame_started(std::chrono::steady_clock::now());
        headless.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            launcher::app::widgets::begin_window("main", "main", nullptr,
                                                 ImGuiWindowFlags_NoDecoration);
            draw();
            launcher::app::widgets::end_window();
        });
        ++frames;
        return launcher::app::widgets::recorder().frame();
    }

    // Runs what is ready on the runtime without waiting for anything.
    void run_ready() {
        io.restart();
        io.poll();
    }

    // Steps until `done` holds after a frame, at most `limit` frames; between frames
    // the runtime runs what is ready and the test thread yields to the servers.
    bool step_until(const std::function<void()>& draw, const std::function<bool()>& done,
                    int limit = 2000) {
        for (int i = 0; i < limit; ++i) {
            step(draw);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    static const launcher::app::widgets::Recorded* find(
        const std::vector<launcher::app::widgets::Recorded>& frame, std::string_view label,
        std::optional<launcher::app::widgets::Kind> kind = std::nullopt) {
        for (const auto& w : frame)
            if (w.label == label && (!kind || w.kind == *kind)) return &w;
        return nullptr;
    }

    boost::asio::io_context io;
    std::shared_ptr<launcher::app::GuiContext> gui;
    HeadlessGui headless{true};
    int frames = 0;
};

}  // namespace test_support
