// A fake update server whose answers can be held back, and a frame loop that
// draws a frame whenever the app asked for one, as the window shell does.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "launcher/ui/gui_context.hpp"
#include "launcher/update_app/app.hpp"
#include "support/fake_server.hpp"
#include "support/headless_gui.hpp"

namespace updater_test {

// Serves /api/launchers/macos/archive/version and /api/launchers/macos/archive.
// The version answer waits while `hold_version` is set; the archive is sent in
// two halves with a wait between them while `hold_archive` is set.
class FakeUpdateServer {
  public:
    FakeUpdateServer(std::string version, std::string archive)
        : version_(std::move(version)), archive_(std::move(archive)) {
        server_.http().Get("/api/launchers/macos/archive/version",
                           [this](const httplib::Request&, httplib::Response& res) {
                               wait_while(hold_version);
                               res.status = version_status;
                               res.set_content(version_, "text/plain");
                           });
        server_.http().Get("/api/launchers/macos/archive", [this](const httplib::Request&,
                                                                  httplib::Response& res) {
            if (archive_status != 200) {
                res.status = archive_status;
                res.set_content("no", "text/plain");
                return;
            }
            res.set_content_provider(
                archive_.size(), "application/gzip",
                [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    const std::size_t half = archive_.size() / 2;
                    if (offset == 0) return sink.write(archive_.data(), half);
                    wait_while(hold_archive);
                    return sink.write(archive_.data() + offset, archive_.size() - offset);
                });
        });
    }
    // Lets every held answer go before the server stops.
    ~FakeUpdateServer() { release(); }

    void start() { server_.start(); }
    std::string api() const { return server_.url("/api"); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            hold_version = false;
            hold_archive = false;
        }
        changed_.notify_all();
    }
    void release_version() {
        {
            std::lock_guard lock(mutex_);
            hold_version = false;
        }
        changed_.notify_all();
    }

    // Set before start().
    bool hold_version = false;
    bool hold_archive = false;
    int version_status = 200;
    int archive_status = 200;
    // A slow first half: pieces of this many bytes with a pause between them.
    std::size_t piece = 0;
    std::chrono::milliseconds piece_pause{20};

  private:
    void wait_while(const bool& flag) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !flag; });
    }

    std::string version_;
    std::string archive_;
    std::mutex mutex_;
    std::condition_variable changed_;
    test_support::FakeServer server_;
};

// Draws a frame with `draw` whenever the context was asked for one since the
// frame before (`seen`: the request count when the last frame began), until
// `done` holds after a frame. The deadline is only there so that a broken build
// fails instead of hanging; nothing here depends on how fast the machine is.
inline bool pump(test_support::HeadlessGui& frames, const launcher::app::GuiContext& gui,
                 std::uint64_t& seen, const std::function<void()>& draw,
                 const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::uint64_t now = gui.repaint_requests();
        if (now != seen) {
            seen = now;
            frames.frame(draw);
            if (done()) return true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return false;
}

}  // namespace updater_test
