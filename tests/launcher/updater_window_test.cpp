// The updater window, headless: what each status draws, the download's progress,
// "Launching..." and the swap in the frame after it, and the way on to the launcher.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "launcher/launcher/update.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/ui/widgets.hpp"
#include "launcher/update_app/app.hpp"
#include "shared/build_constants.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_server.hpp"
#include "support/headless_gui.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"
#include "updater_test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace update = launcher::launcher::update;
namespace widgets = launcher::app::widgets;
using launcher::lang::Lang;
using launcher::update_app::UpdateApp;
using launcher::update_app::app::UpdateSettings;
using test_support::ArchiveItem;
using updater_test::FakeUpdateServer;

// settings() gives this ID to the app as the running build. A server that answers with the same ID
// means "up to date", even when a line end follows it, as the "current" case checks. NEWER_ID is
// the answer in the tests where a download has to follow.
const std::string UPDATER_BUILD_ID = "0123456789abcdef0123456789abcdef01234567";
const std::string NEWER_ID = "fedcba9876543210fedcba9876543210fedcba98";
const std::string UPDATER_TARGET = "launcher::update_app::app";
// ColumnIsCentred measures against these two as well: the column's middle has to be at x = 150 and
// y = 75.
constexpr float UPDATER_WIDTH = 300;
constexpr float UPDATER_HEIGHT = 150;

// The updater's window as the shell gives it: 300 x 150, at the origin.
void draw(UpdateApp& app) {
    // ImGui applies position and size to the next window begun, so both must be set before
    // begin_window. Set afterwards, they would go to some later window and the centring test would
    // measure the wrong box.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(UPDATER_WIDTH, UPDATER_HEIGHT));
    // Without decoration there is no title bar to take height from the column, and without saved
    // settings no earlier layout can move the window.
    widgets::begin_window("updater", "updater", nullptr,
                          ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    app.ui();
    widgets::end_window();
}

// What the last frame drew inside the window: "label:…", "button:…", "bar:…".
std::vector<std::string> shown() {
    // The list keeps drawing order and repeats, so comparing it with an expected vector checks the
    // order of the widgets and that nothing else of these three kinds was drawn.
    std::vector<std::string> out;
    for (const auto& w : widgets::recorder().frame()) {
        switch (w.kind) {
            case widgets::Kind::Label:
                out.push_back("label:" + w.label);
                break;
            case widgets::Kind::Button:
                out.push_back("button:" + w.label);
                break;
            case widgets::Kind::ProgressBar:
                out.push_back("bar:" + w.label);
                break;
            // The updater window itself is recorded too; it falls through here, so expected lists
            // need not name it.
            default:
                break;
        }
    }
    return out;
}

// In these tests a button comes with an error screen, so this serves as the sign that a check or a
// download has ended badly.
bool has_button() {
    for (const auto& w : widgets::recorder().frame())
        if (w.kind == widgets::Kind::Button) return true;
    return false;
}

// Binary mode keeps the archive's bytes as they are. A file that cannot be opened gives an empty
// string, so a missing file shows up as a failed comparison in the caller.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The archive is written to a file first and read back, since the fake server wants its bytes. The
// directory must exist, and update.tar.gz stays behind in it.
std::string archive_bytes(const fs::path& dir, const std::vector<ArchiveItem>& items) {
    const fs::path p = dir / "update.tar.gz";
    test_support::write_archive(p, shared::archive::Format::TarGz, items);
    return read_text(p);
}

// Each test makes its UpdateApp as a local, so the app is gone before the frames and the GUI
// handle it draws with are destroyed.
class UpdaterWindowTest : public ::testing::Test {
  protected:
    test_support::HeadlessGui frames;
    launcher::app::GuiHandle gui = std::make_shared<launcher::app::GuiContext>();

    UpdateSettings settings(const std::string& api) {
        UpdateSettings s;
        s.api_base = api;
        s.build_id = UPDATER_BUILD_ID;
        // The default swap fails the test: a case that should end before the swap cannot reach it
        // unnoticed. ADD_FAILURE does not return, so the lambda still gives the app an error to go
        // on with. Tests that expect a swap put their own function here.
        s.replace = [](std::string_view) -> shared::Status {
            ADD_FAILURE() << "nothing to replace here";
            return shared::fail("unexpected");
        };
        return s;
    }
    // One frame, asked for or not.
    void frame(UpdateApp& app) {
        // The count is taken before drawing. A repaint asked for during this frame is then still
        // new to the pump() that follows; read afterwards, it would be swallowed and the pump
        // could wait for a request that had already come.
        seen = gui->repaint_requests();
        frames.frame([&] { draw(app); });
    }
    // Frames as the app asks for them, until `done`.
    bool pump(UpdateApp& app, const std::function<bool()>& done) {
        return updater_test::pump(
            frames, *gui, seen, [&] { draw(app); }, done);
    }
    std::uint64_t seen = 0;
};

// Each case holds the version answer back, looks at the waiting screen, releases the answer and
// then pumps frames until the app either finishes or offers a button.
TEST_F(UpdaterWindowTest, CheckOutcomes) {
    struct Case {
        const char* name;
        int status;
        std::string version;
        Lang lang;
        std::vector<std::string> want;  // empty: up to date, straight on
        bool logged;
    };
    // The three outcomes differ in what they leave behind: the same ID ends the update silently, a
    // 500 shows an error and logs it, and a 523 counts as having no connection, which is shown but
    // not logged.
    const std::vector<Case> cases = {
        {"current", 200, UPDATER_BUILD_ID + "\n", Lang::English, {}, false},
        {"server error",
         500,
         "boom",
         Lang::English,
         {"label:Error checking for updates", "button:Proceed to launcher"},
         true},
        {"origin unreachable",
         523,
         "",
         Lang::Russian,
         {"label:Нет подключения к серверу обновлений", "button:Перейти к лаунчеру"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpdateServer server(c.version, "");
        server.version_status = c.status;
        // Held before the server starts, so the first frame is sure to be drawn while the answer
        // is still out. Otherwise a quick answer could replace the "checking" text before it is
        // seen.
        server.hold_version = true;
        server.start();
        // The capture starts before the app does, so nothing the check logs can be missed.
        net_test::LogCapture logs(UPDATER_TARGET);
        UpdateApp app(gui, c.lang, settings(server.api()));

        // Until the answer comes: only "checking".
        frame(app);
        EXPECT_EQ(shown(), std::vector<std::string>{c.lang == Lang::English
                                                        ? "label:Checking for updates..."
                                                        : "label:Проверка обновлений..."});
        EXPECT_TRUE(app.still_updating);

        server.release_version();
        // Both ways out are named because the up-to-date case draws no button and the error cases
        // keep still_updating true.
        ASSERT_TRUE(pump(app, [&] { return !app.still_updating || has_button(); }));
        // For the up-to-date case this compares with an empty list: the frame that ends the check
        // draws no label, button or bar.
        EXPECT_EQ(shown(), c.want);
        EXPECT_EQ(logs.texts(spdlog::level::err).size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_TRUE(
                logs.texts(spdlog::level::err)[0].starts_with("Error checking for updates:\n"));
        }
        if (c.want.empty()) {
            EXPECT_FALSE(app.still_updating);
            continue;
        }
        // The error stays until the button is pressed.
        frame(app);
        EXPECT_EQ(shown(), c.want);
        EXPECT_TRUE(app.still_updating);
        // want[1] is "button:Proceed to launcher", and dropping the 7 characters of "button:"
        // leaves the label to click. The click takes effect in the next frame, so one more frame
        // is drawn before still_updating is read.
        ASSERT_TRUE(widgets::recorder().click(c.want[1].substr(7)));
        frame(app);
        EXPECT_FALSE(app.still_updating);
    }
}

// Here nothing answers at all, unlike the 523 case where a server does; both have to lead to the
// same screen.
TEST_F(UpdaterWindowTest, ClosedPortIsNoConnection) {
    UpdateApp app(gui, Lang::English,
                  settings("http://127.0.0.1:" + std::to_string(test_support::closed_port())));
    ASSERT_TRUE(pump(app, [&] { return has_button(); }));
    EXPECT_EQ(shown(), (std::vector<std::string>{"label:No connection to update server",
                                                 "button:Proceed to launcher"}));
}

// A 404 on the version check is a quick way to an error screen, which gives the column two items
// of different width to centre.
TEST_F(UpdaterWindowTest, ColumnIsCentred) {
    FakeUpdateServer server("", "");
    server.version_status = 404;
    server.start();
    UpdateApp app(gui, Lang::English, settings(server.api()));
    ASSERT_TRUE(pump(app, [&] { return has_button(); }));
    std::vector<widgets::Recorded> items;
    // The window's own record is left out: it spans the full 300 x 150 and would pass the centring
    // checks by itself.
    for (const auto& w : widgets::recorder().frame())
        if (w.kind != widgets::Kind::Window) items.push_back(w);
    ASSERT_EQ(items.size(), 2u);
    for (const auto& w : items) {
        SCOPED_TRACE(w.label);
        EXPECT_NEAR((w.min.x + w.max.x) / 2, UPDATER_WIDTH / 2, 1.5f);
    }
    EXPECT_LT(items[0].max.y, items[1].min.y);  // label above the button
    // The column is centred as one block, so the middle is taken from the top of the label to the
    // bottom of the button, not for each item alone.
    const float top = items.front().min.y;
    const float bottom = items.back().max.y;
    EXPECT_NEAR((top + bottom) / 2, UPDATER_HEIGHT / 2, 1.5f);
}

TEST_F(UpdaterWindowTest, DownloadThenLaunchingThenSwapInTheNextFrame) {
    struct Case {
        const char* name;
        shared::Error failure;
        std::string want;
        bool logged;
    };
    // Permission denied and a rename across devices lead to the same read-only advice and no log
    // line, while any other error gives the general text and is logged with its cause.
    const std::vector<Case> cases = {
        {"permission denied",
         shared::io_error(std::make_error_code(std::errc::permission_denied), "rename"),
         "label:Error: read-only mode. If running from a disk image, copy to Applications", false},
        {"cross-device rename", shared::io_error(std::error_code(18, std::generic_category())),
         "label:Error: read-only mode. If running from a disk image, copy to Applications", false},
        {"anything else", shared::Error::message("Invalid bundle directory: \"/x\""),
         "label:Error downloading update", true},
    };
    // 3 MiB, held back after the first half.
    std::string archive(3u << 20, '\0');
    // The bytes repeat every 256 positions (0, 31, 62, ..., and 279 - 256 = 23 at index 9), so
    // lost or swapped bytes show in the comparison below, which a block of zeros would hide.
    for (std::size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 31);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpdateServer server(NEWER_ID, archive);
        server.hold_archive = true;
        server.start();
        net_test::LogCapture logs(UPDATER_TARGET);
        std::vector<std::string> replaced;
        UpdateSettings s = settings(server.api());
        // The stub copies the bytes, since the view need not outlive the call, and then fails with
        // the case's error. The failure keeps the app on screen, where the text can be checked.
        s.replace = [&](std::string_view bytes) -> shared::Status {
            replaced.emplace_back(bytes);
            return shared::fail(c.failure);
        };
        UpdateApp app(gui, Lang::English, s);

        // Half the archive: the bar with its message and MB, and no button. Frames
        // are drawn here without waiting to be asked, as when the mouse moves.
        const std::vector<std::string> half = {"label:Downloading update...", "bar:1.50 / 3.00 MB"};
        // The limit turns a download that never reaches the half into a failure at the assertion
        // after the loop, which prints what was shown instead.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (shown() != half && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            frame(app);
            ASSERT_FALSE(has_button()) << "only the bar while downloading";
        }
        ASSERT_EQ(shown(), half);

        server.release();
        // A swap made too early also ends the pump, so the checks below fail at once instead of
        // waiting for a "Launching..." that has already gone by.
        ASSERT_TRUE(pump(app, [&] {
            return shown() == std::vector<std::string>{"label:Launching..."} || !replaced.empty();
        }));
        // "Launching..." alone, and the swap not yet: it comes in the next frame,
        // which this one asked for.
        ASSERT_EQ(shown(), std::vector<std::string>{"label:Launching..."});
        EXPECT_TRUE(replaced.empty());
        // The condition holds from the start, so this draws a single further frame, and the swap
        // has to happen in it.
        ASSERT_TRUE(pump(app, [] { return true; }));
        ASSERT_EQ(replaced.size(), 1u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of bytes.
        EXPECT_TRUE(replaced[0] == archive);
        EXPECT_EQ(shown(), (std::vector<std::string>{c.want, "button:Proceed to launcher"}));
        auto errors = logs.texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_TRUE(errors[0].starts_with("Error replacing launcher:\n"));
        }

        // Once only: the next frames show the error and do not swap again.
        frame(app);
        EXPECT_EQ(replaced.size(), 1u);
        ASSERT_TRUE(widgets::recorder().click("Proceed to launcher"));
        frame(app);
        EXPECT_FALSE(app.still_updating);
    }
}

// The version check succeeds with a newer ID and the archive request fails. The default swap from
// settings() also makes sure that the body of a failed answer is not installed.
TEST_F(UpdaterWindowTest, DownloadFailures) {
    struct Case {
        int status;
        std::string want;
        bool logged;
    };
    const Case cases[] = {
        {500, "label:Error downloading update", true},
        {523, "label:No connection to update server", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        FakeUpdateServer server(NEWER_ID, "x");
        server.archive_status = c.status;
        server.start();
        net_test::LogCapture logs(UPDATER_TARGET);
        UpdateApp app(gui, Lang::English, settings(server.api()));
        // No frame is checked on the way, as the download test does that; the error screen is the
        // first one with a button.
        ASSERT_TRUE(pump(app, [&] { return has_button(); }));
        EXPECT_EQ(shown(), (std::vector<std::string>{c.want, "button:Proceed to launcher"}));
        auto errors = logs.texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_TRUE(errors[0].starts_with("Unknown error downloading update:\n"));
        }
    }
}

// The whole road on a fake bundle tree: check, download, "Launching...", the swap,
// the new executable started with the same arguments, and exit status 0.
TEST_F(UpdaterWindowTest, NewerBuildIsInstalledAndStarted) {
    // In the fast style the child is a plain fork that goes on with the paths made below. The
    // threadsafe style would run the test anew in another process, with its own set-up, and the
    // parent would then wait for a marker in the wrong tree.
    GTEST_FLAG_SET(death_test_style, "fast");
    test_support::TempDir root;
    // The space in the bundle's name checks that the path survives the swap and the start in one
    // piece.
    const fs::path bundle = root.path() / "Apps" / "Vorn Hub.app";
    const fs::path exe = bundle / "Contents" / "MacOS" / "vorn_hub";
    const fs::path temp = root.path() / "tmp";
    const fs::path marker = root.path() / "started_with";
    fs::create_directories(exe.parent_path());
    // The temporary stream closes at the end of the statement, so the old executable is fully on
    // disk before the swap reads or moves it.
    std::ofstream(exe) << "old";
    fs::create_directories(temp);
    ::chmod(temp.c_str(), 0700);

    // The script stands in for the new executable and writes each argument followed by a bar. It
    // writes to a .part file and renames it, because the parent waits for the marker to exist and
    // would otherwise be able to read it half written.
    const std::string script = "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker.string() +
                               ".part'\nmv '" + marker.string() + ".part' '" + marker.string() +
                               "'\n";
    // The archive's top directory is update.app, not the installed name, so the files have to land
    // under the name of the running bundle. Info.plist is there to show that more than the
    // executable is replaced.
    const std::string archive = archive_bytes(
        root.path(), {ArchiveItem::dir("update.app"),
                      ArchiveItem::file("update.app/Contents/MacOS/vorn_hub", script, 0755),
                      ArchiveItem::file("update.app/Contents/Info.plist", "new")});
    // The real host with three answers changed: without them the swap would take the test program
    // for the launcher and use the real temporary directory.
    update::Host host = update::Host::system();
    host.current_exe = [&]() -> shared::Result<fs::path> { return exe; };
    host.temp_dir = [&]() -> shared::Result<fs::path> { return temp; };
    // The first element is the program's name and is not passed on as an argument, which is why
    // the marker holds "launch|a b|". The space in "a b" shows that arguments are not split again.
    host.command_line = [] { return std::vector<std::string>{"vorn_hub", "launch", "a b"}; };
    // Everything with threads starts in the child: a fork copies no thread, and
    // one caught inside the allocator would leave its lock taken for ever.
    EXPECT_EXIT(
        {
            FakeUpdateServer server(NEWER_ID, archive);
            server.start();
            UpdateSettings s = settings(server.api());
            s.replace = [host](std::string_view bytes) {
                return update::replace_launcher_and_start(bytes, host);
            };
            UpdateApp app(gui, Lang::English, s);
            (void)pump(app, [] { return false; });
            // Never replaced: say what the window shows instead.
            for (const auto& line : shown()) std::fprintf(stderr, "%s\n", line.c_str());
            ::_exit(7);
        },
        ::testing::ExitedWithCode(0), "");

    // The child's exit does not mean the script has finished, as it runs in a process of its own.
    // The loop waits up to 12000 x 10 ms, or 120 seconds.
    for (int i = 0; i < 12000 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker)) << "the new executable did not run";
    EXPECT_EQ(read_text(marker), "launch|a b|");
    EXPECT_EQ(read_text(bundle / "Contents" / "Info.plist"), "new");
    // The executable bit has to survive packing and unpacking, or the installed launcher could not
    // be started a second time.
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(temp / "launcher_backup"));
}

}  // namespace
