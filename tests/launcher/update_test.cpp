/*
 * Exercises the launcher's self-update from end to end: the version check, the archive download,
 * the sorting of failures into statuses, the background task that reports a status, and the swap
 * of the installed bundle. The network tests run against a local fake server, and a recording
 * progress bar or a log capture shows what the updater reported. The swap tests build a small
 * bundle tree in a temporary directory and pass the updater a host whose functions record the
 * start and the exit. They then read the executable back, where "old" or "new" tells which bundle
 * is in place. Two death tests run the swap in a child process, one under an unprivileged user and
 * one with the real start and exit.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "launcher/launcher/update.hpp"
#include "launcher/ui/gui_context.hpp"
#include "launcher/update_app/app.hpp"
#include "shared/base/channel.hpp"
#include "shared/base/files_tree.hpp"
#include "shared/http/http.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace update = launcher::launcher::update;
using launcher::lang::LangMessage;
using launcher::update_app::app::DownloadStatus;
using launcher::update_app::app::UpdateStatus;
using test_support::ArchiveItem;
namespace app = launcher::update_app::app;

namespace {

// Forty characters with lower-case letters among them, so an upper-case copy differs and one extra
// character makes a different id.
const std::string BUILD_ID = "0123456789abcdef0123456789abcdef01234567";
const std::string UPDATE_TARGET = "launcher::update_app::app";

// Turns the progress calls into strings, so a test can compare their order and values with one
// vector. Units are ignored.
class Bar final : public shared::progress::ProgressBar<LangMessage> {
  public:
    void set_message(LangMessage m) override {
        // Only the kind of the message is kept, so the tests do not depend on its wording or
        // language.
        add(m.kind() == LangMessage::Kind::DownloadingUpdate ? "message DownloadingUpdate"
                                                             : "message other");
    }
    void set_length(std::uint64_t n) override { add("length " + std::to_string(n)); }
    // Not recorded as a call, because the number of increments depends on how the body arrives in
    // pieces. The sum shows up in the "finish" entry instead.
    void inc(std::uint64_t n) override { total_ += n; }
    void finish() override { add("finish " + std::to_string(total_)); }
    void set_unit(shared::progress::ProgressUnit) override {}
    // Returns a copy made under the lock, so the caller's vector does not change if more calls are
    // recorded.
    std::vector<std::string> calls() {
        std::lock_guard l(m_);
        return calls_;
    }

  private:
    void add(std::string s) {
        std::lock_guard l(m_);
        calls_.push_back(std::move(s));
    }
    std::mutex m_;
    std::vector<std::string> calls_;
    std::uint64_t total_ = 0;
};

// A file that cannot be opened reads as an empty string, so a comparison with "old" or "new" also
// fails when the executable is missing.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
// Creates the parent directories first and replaces earlier content. The temporary stream closes
// at the end of the statement, so a read right after it sees the whole text.
void write(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

TEST(UpdateCheck, VersionTableAgainstFakeServer) {
    struct Case {
        std::string body;
        int status;
        UpdateStatus want;
        // True when the check must write exactly one error to the log; otherwise it must write
        // none.
        bool logged;
    };
    // Same id in capitals. It must count as a different build, which shows that the comparison
    // respects case.
    std::string upper = BUILD_ID;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // Spaces, tabs and line ends around the id are ignored, but the rest must match exactly: the
    // id plus "8" is 41 characters and asks for a download, as do an empty body and bytes that are
    // not text. A 404 or 500 is an error worth logging, while 523 counts as having no connection
    // and stays out of the log.
    const std::vector<Case> cases = {
        {BUILD_ID + "\n", 200, UpdateStatus::UpToDate, false},
        {"  " + BUILD_ID + " \t", 200, UpdateStatus::UpToDate, false},
        {upper, 200, UpdateStatus::NeedDownloading, false},
        {"", 200, UpdateStatus::NeedDownloading, false},
        {BUILD_ID + "8", 200, UpdateStatus::NeedDownloading, false},
        {"\xff\xfe", 200, UpdateStatus::NeedDownloading, false},
        {"nope", 404, UpdateStatus::CheckError, true},
        {"boom", 500, UpdateStatus::CheckError, true},
        {"origin down", 523, UpdateStatus::NoConnection, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body + " " + std::to_string(c.status));
        // A new server and a new log capture for each case, so the error count below belongs to
        // this case alone.
        test_support::FakeServer server;
        // The updater is given only the base ending in "/api" and must add the rest of this path
        // itself. A request to another path would get a 404 and fail the cases that expect an id.
        server.http().Get("/api/launchers/macos/archive/version",
                          [&](const httplib::Request&, httplib::Response& res) {
                              res.status = c.status;
                              res.set_content(c.body, "text/plain");
                          });
        server.start();
        net_test::LogCapture logs(UPDATE_TARGET);
        EXPECT_EQ(app::check_for_update(server.url("/api"), BUILD_ID), c.want);
        auto errors = logs.texts(spdlog::level::err);
        if (c.logged) {
            // Must stop the test on a wrong count, since the next line reads the first element.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].starts_with("Error checking for updates:\n")) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

TEST(UpdateCheck, OversizedAnswersAreRefused) {
    // 40 + 4096 = 4136 bytes. With the spaces trimmed this would be the right id, so only the size
    // limit can turn it down. It is declared before the server because the handler refers to it
    // while the server lives.
    const std::string big = BUILD_ID + std::string(4096, ' ');
    test_support::FakeServer server;
    server.serve("/big/launchers/macos/archive/version", big, "text/plain");
    // Sent without a length, so only the bytes read can tell.
    server.http().Get("/unsized/launchers/macos/archive/version", [&](const httplib::Request&,
                                                                      httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&big](std::size_t offset,
                                                              httplib::DataSink& sink) {
            // Pieces of 100 bytes: after the third one 300 bytes have been sent, which is past the
            // limit of 256, while most of the body is still to come.
            if (offset < big.size())
                sink.write(big.data() + offset, std::min<std::size_t>(100, big.size() - offset));
            else
                sink.done();
            return true;
        });
    });
    server.start();

    // The first base announces its length and the second does not; both must end in the same
    // message about the limit.
    for (const char* base : {"/big", "/unsized"}) {
        SCOPED_TRACE(base);
        auto r = update::fetch_new_version(server.url(base));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find("body larger than 256 bytes"), std::string::npos)
            << r.error().display();
    }
}

TEST(UpdateCheck, ATrickledAnswerEndsWithATimeOut) {
    // One byte a second: the whole answer would take most of a minute.
    std::atomic<bool> done{false};
    // Declared after the flag, so it is destroyed first and no handler can read a flag that is
    // gone.
    test_support::FakeServer server;
    server.http().Get("/slow/launchers/macos/archive/version",
                      [&](const httplib::Request&, httplib::Response& res) {
                          res.set_chunked_content_provider(
                              "text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
                                  if (offset >= BUILD_ID.size() || done) {
                                      sink.done();
                                      return true;
                                  }
                                  // One second of waiting, cut into tenths, so a handler notices
                                  // the flag within about 100 ms and does not hold up the server's
                                  // shutdown.
                                  for (int i = 0; i < 10 && !done; ++i)
                                      std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                  return sink.write(BUILD_ID.data() + offset, 1);
                              });
                      });
    server.start();

    // The limit has to cover the whole exchange. Bytes arrive about a second apart, so a limit of
    // 1500 ms on each single read would not run out, and the answer would be complete after some
    // 40 seconds.
    auto slow = update::fetch_new_version(server.url("/slow"), {}, std::chrono::milliseconds(1500));
    // Set before the first assertion, which may leave the test early, so the handler ends in
    // either case.
    done = true;
    ASSERT_FALSE(slow) << *slow;
    // A timeout has to remain recognisable through the general error type. The pointer is null for
    // an error that did not come from HTTP, hence the check before it is used.
    const auto* http = shared::http::as_http_error(slow.error());
    ASSERT_NE(http, nullptr) << slow.error().debug();
    EXPECT_TRUE(http->is_timeout()) << slow.error().debug();
    // The call above passes its own short limit, so the default is checked separately.
    EXPECT_EQ(update::VERSION_CHECK_TIMEOUT, std::chrono::seconds(20));
}

TEST(UpdateCheck, ClosedPortIsNoConnectionAndNoBaseIsAnError) {
    net_test::LogCapture logs(UPDATE_TARGET);
    // Nothing listens on this port, so the connection is refused at once and the test needs no
    // waiting.
    std::string base = "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/api";
    EXPECT_EQ(app::check_for_update(base, BUILD_ID), UpdateStatus::NoConnection);
    // Being offline is an expected state and leaves no error in the log. This is checked before
    // the empty base below, which is a real error.
    EXPECT_TRUE(logs.texts(spdlog::level::err).empty());

    auto url = update::update_url("");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().display(), "Auto update URL not set");
    EXPECT_EQ(app::check_for_update("", BUILD_ID), UpdateStatus::CheckError);
    // The version address tested above is this one with "/version" added.
    EXPECT_EQ(*update::update_url("https://x/api"), "https://x/api/launchers/macos/archive");
}

TEST(UpdateDownload, LengthsCutsAndCap) {
    // Large enough to be far above the cap of 1000 used at the end. The handlers refer to it, so
    // it has to outlive the server.
    const std::string body(300000, 'z');
    test_support::FakeServer server;
    server.serve("/a/launchers/macos/archive", body);
    server.http().Get(
        "/b/launchers/macos/archive", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [&](std::size_t, httplib::DataSink& sink) {
                                                 // The whole body goes out in one write, but chunked,
                                                 // so the client learns its size only by counting.
                                                 sink.write(body.data(), body.size());
                                                 sink.done();
                                                 return true;
                                             });
        });
    // Announces more than it sends, then closes: a cut body.
    server.http().Get(
        "/c/launchers/macos/archive", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body.size() * 2, "application/octet-stream",
                                     [&](std::size_t off, std::size_t, httplib::DataSink& sink) {
                                         // The first call sends 300000 of the 600000 bytes
                                         // announced. The next call comes with an offset of
                                         // 300000, and returning false there breaks off the
                                         // answer.
                                         if (off > 0) return false;
                                         sink.write(body.data(), body.size());
                                         return true;
                                     });
        });
    server.start();

    Bar with_length;
    auto a = update::download_new_launcher(with_length, server.url("/a"));
    ASSERT_TRUE(a) << a.error().chain();
    EXPECT_EQ(*a, body);
    // The length comes first, then the message, and the finish entry carries the sum of all
    // increments, which must equal the body size.
    EXPECT_EQ(
        with_length.calls(),
        (std::vector<std::string>{"length 300000", "message DownloadingUpdate", "finish 300000"}));

    Bar without;
    auto b = update::download_new_launcher(without, server.url("/b"));
    ASSERT_TRUE(b) << b.error().chain();
    EXPECT_EQ(*b, body);
    // An unknown length is still reported, as zero, so the bar is set up in both cases.
    EXPECT_EQ(without.calls().front(), "length 0");

    Bar cut;
    net_test::LogCapture logs(UPDATE_TARGET);
    // A short body must be noticed from the announced length. Otherwise the 300000 bytes would
    // pass for a complete archive.
    EXPECT_EQ(app::download_update(cut, server.url("/c")).kind,
              DownloadStatus::Kind::DownloadError);
    ASSERT_EQ(logs.texts(spdlog::level::err).size(), 1u);
    EXPECT_TRUE(
        logs.texts(spdlog::level::err)[0].starts_with("Unknown error downloading update:\n"));

    // Over the cap, announced or not, is refused.
    Bar capped;
    // The first address can be refused by its announced length, the second only by counting what
    // arrives. The bar is shared because its calls are not looked at here.
    EXPECT_FALSE(update::download_new_launcher(capped, server.url("/a"), 1000));
    EXPECT_FALSE(update::download_new_launcher(capped, server.url("/b"), 1000));

    std::string closed = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    EXPECT_EQ(app::download_update(capped, closed).kind, DownloadStatus::Kind::NoConnection);
}

TEST(UpdateClassify, ReadOnlyAndOthers) {
    using K = DownloadStatus::Kind;
    // An error of this code is expected to count as a read-only place even in the download stage.
    auto exdev = shared::io_error(std::error_code(18, std::generic_category()));
    auto other = shared::io_error(std::make_error_code(std::errc::no_such_file_or_directory));
    net_test::LogCapture logs(UPDATE_TARGET);
    // Every way the OS says the bundle's place cannot be written, also as the
    // system's raw code and as the cause of a wrapping error.
    for (int code : {EACCES, EPERM, EROFS}) {
        // Three codes in three forms, each tried in both stages, make 18 classifications. The
        // wrapped form shows that the search goes down to the cause and does not stop at the
        // outermost error.
        for (const shared::Error& e :
             {shared::io_error(std::error_code(code, std::generic_category())),
              shared::io_error(std::error_code(code, std::system_category())),
              shared::io_error(std::error_code(code, std::system_category()))
                  .context("Moving the bundle")}) {
            EXPECT_EQ(app::classify_failure(e, app::Stage::Replace).kind, K::ReadOnly)
                << code << ": " << e.debug();
            EXPECT_EQ(app::classify_failure(e, app::Stage::Download).kind, K::ReadOnly)
                << code << ": " << e.debug();
        }
    }
    EXPECT_EQ(app::classify_failure(exdev, app::Stage::Download).kind, K::ReadOnly);
    // Checked before the next call, because the capture keeps adding up: none of the read-only
    // results so far may have been logged.
    EXPECT_TRUE(logs.texts(spdlog::level::err).empty());
    // A code outside the read-only group falls back to a general failure, and that one is logged
    // with a heading that depends on the stage.
    EXPECT_EQ(app::classify_failure(other, app::Stage::Replace).kind, K::DownloadError);
    auto errors = logs.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error replacing launcher:\n"));
}

// A fake bundle tree and a host that records instead of starting and exiting.
struct Swap {
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    test_support::TempDir root;
    // The space in the name checks that paths are handled whole. The bundle and the temporary
    // directory lie under the same root, so a plain rename between them can work.
    fs::path bundle = root.path() / "Apps" / "Vorn Hub.app";
    fs::path exe = bundle / "Contents" / "MacOS" / "vorn_hub";
    fs::path temp = root.path() / "tmp";
    std::vector<std::string> started_args;
    fs::path started;
    bool exited = false;
    // Looked at when the start is called, so a test may set it before or after it takes the host.
    bool start_fails = false;

    Swap() {
        write(exe, "old");
        fs::create_directories(temp);
        ::chmod(temp.c_str(), 0700);
    }
    // The functions keep a pointer to this object, so it must outlive the host. They read the
    // paths when called, which lets a test change them beforehand.
    update::Host host() {
        update::Host h;
        h.current_exe = [this]() -> shared::Result<fs::path> { return exe; };
        h.temp_dir = [this]() -> shared::Result<fs::path> { return temp; };
        // The first entry stands for the program name and must not be passed on. "--x y" holds a
        // space and must arrive as one argument.
        h.command_line = [] { return std::vector<std::string>{"argv0", "launch", "--x y"}; };
        h.start = [this](const fs::path& p, const std::vector<std::string>& a) -> shared::Status {
            // Refuses before anything is recorded, so an empty start path means that no start
            // succeeded.
            if (start_fails) return shared::fail("spawn refused");
            started = p;
            started_args = a;
            return {};
        };
        // Returns to the caller, where a real exit would not, so the swap function comes back and
        // the test can inspect the result.
        h.exit = [this] { exited = true; };
        return h;
    }
    // Gives the packed archive as bytes, the form in which the updater takes it. A second call
    // overwrites the same file.
    std::string archive(const std::vector<ArchiveItem>& items) {
        fs::path p = root.path() / "a.tar.gz";
        test_support::write_archive(p, shared::archive::Format::TarGz, items);
        return read(p);
    }
};

// The executable is the second item, and tests that change its mode or content reach it by that
// index, so the order must be kept.
std::vector<ArchiveItem> good_bundle() {
    return {ArchiveItem::dir("update.app"),
            ArchiveItem::file("update.app/Contents/MacOS/vorn_hub", "new", 0755),
            ArchiveItem::file("update.app/Contents/Info.plist", "plist")};
}

// A task that ends without a status of its own still tells the window, or it would wait for
// ever: its work threw, or it was dropped before it ran. Only the first is logged, unless the
// updater is on its way out.
TEST(UpdateTaskReport, EveryTaskSendsOneStatus) {
    enum class Ending { Returns, Throws, DroppedBeforeItRan };
    struct Case {
        const char* name;
        Ending ending;
        bool stopping;
        UpdateStatus want;
        std::size_t logged;
    };
    // An error is logged when a task ends without a status and the updater is not stopping. That
    // holds for a thrown error and for a dropped task alike; a stop request silences both.
    const Case cases[] = {
        {"returns", Ending::Returns, false, UpdateStatus::UpToDate, 0},
        {"throws", Ending::Throws, false, UpdateStatus::CheckError, 1},
        {"throws while the updater stops", Ending::Throws, true, UpdateStatus::CheckError, 0},
        {"dropped as the updater stops", Ending::DroppedBeforeItRan, true, UpdateStatus::CheckError,
         0},
        {"dropped", Ending::DroppedBeforeItRan, false, UpdateStatus::CheckError, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net_test::LogCapture logs(UPDATE_TARGET);
        auto gui = std::make_shared<launcher::app::GuiContext>();
        auto [sender, receiver] = shared::channel::unbounded<UpdateStatus>();
        std::stop_source stop;
        // Requested before the task is started, so the task sees the stop from its beginning.
        if (c.stopping) stop.request_stop();
        boost::asio::thread_pool runtime(1);
        // The one thread is held, so a task dropped here has not started.
        std::promise<void> release;
        // The shared form of the future can be copied, so the handler that holds it can be copied
        // too.
        boost::asio::post(runtime, [held = release.get_future().share()] { held.wait(); });
        std::optional<launcher::app::BackgroundTask<bool>> task(app::start_status_task(
            runtime,
            [ending = c.ending](std::stop_token) {
                if (ending == Ending::Throws) throw std::runtime_error("broken");
                return UpdateStatus::UpToDate;
            },
            std::move(sender), UpdateStatus::CheckError, gui, stop.get_token(),
            "Error checking for updates"));
        // Destroys the task while the only thread is still held. This must come before the
        // release, or the work might already have run.
        if (c.ending == Ending::DroppedBeforeItRan) task.reset();
        release.set_value();
        // Waits until all posted work is finished, so nothing can send or log while the results
        // are checked.
        runtime.join();
        EXPECT_EQ(receiver.try_recv(), std::optional<UpdateStatus>(c.want));
        // The empty second read proves that the fallback was not sent on top of the task's own
        // status.
        EXPECT_EQ(receiver.try_recv(), std::nullopt);
        // The window draws only when asked, so each status needs a request with it, and one is
        // enough.
        EXPECT_EQ(gui->repaint_requests(), 1u);
        auto errors = logs.texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), c.logged);
        if (c.logged) {
            // The text of the thrown error does not appear; both ways of ending without a status
            // give this same line.
            EXPECT_EQ(errors[0], "Error checking for updates:\nthe task ended without a status");
        }
    }
}

TEST(UpdateSwap, SuccessWithStaleDirs) {
    Swap s;
    // Leftovers of an earlier update under the two names the updater uses itself. They must
    // neither stop the swap nor mix with the new files.
    write(s.temp / "launcher_update" / "junk", "x");
    write(s.temp / "launcher_backup" / "junk", "x");
    auto st = update::replace_launcher_and_start(s.archive(good_bundle()), s.host());
    ASSERT_TRUE(st) << st.error().chain();
    EXPECT_TRUE(s.exited);
    EXPECT_EQ(s.started, s.exe);
    // The program name is gone and the argument with the space is still in one piece.
    EXPECT_EQ(s.started_args, (std::vector<std::string>{"launch", "--x y"}));
    EXPECT_EQ(read(s.exe), "new");
    EXPECT_NE(fs::status(s.exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_FALSE(fs::exists(s.temp / "launcher_backup"));
    // The update directory itself may stay behind; only its old content has to be gone.
    EXPECT_FALSE(fs::exists(s.temp / "launcher_update" / "junk"));
    // Exactly 0700: the owner has full access and nobody else has any.
    EXPECT_EQ(fs::status(s.temp / "launcher_update").permissions() & fs::perms::all,
              fs::perms::owner_all);
}

TEST(UpdateSwap, PlantedLinksAreReplacedNotFollowed) {
    Swap s;
    const fs::path outside = s.root.path() / "outside";
    write(outside / "keep", "k");
    // Each name the updater uses in the temporary directory already exists as a link to a
    // directory with a file in it. Deleting through a link would lose that file, and unpacking
    // through one would add entries there.
    for (const char* name : {"launcher_update", "launcher_backup", "launcher_update.tar.gz"})
        fs::create_directory_symlink(outside, s.temp / name);
    auto st = update::replace_launcher_and_start(s.archive(good_bundle()), s.host());
    ASSERT_TRUE(st) << st.error().chain();
    EXPECT_EQ(read(s.exe), "new");
    EXPECT_EQ(read(outside / "keep"), "k");
    // One entry means that nothing was unpacked into the linked directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    // Looks at the entry itself. A check that followed links would report a directory even if the
    // link were still there.
    EXPECT_EQ(fs::symlink_status(s.temp / "launcher_update").type(), fs::file_type::directory);
    EXPECT_EQ(fs::status(s.temp / "launcher_update").permissions() & fs::perms::all,
              fs::perms::owner_all);
}

TEST(UpdateSwap, RefusalsLeaveTheOldBundle) {
    struct Case {
        const char* name;
        std::vector<ArchiveItem> items;
    };
    // Each archive breaks one rule. In "update.app a link" the target is a complete, runnable
    // tree, so only the link itself can be the reason. In "traversal" the two steps up lead from
    // the unpacking directory, root/tmp/launcher_update, to root, which is where the test looks
    // for the file. The hard link points at the installed executable.
    const std::vector<Case> cases = {
        {"no update.app", {ArchiveItem::file("other/Contents/MacOS/vorn_hub", "new", 0755)}},
        {"not executable", {ArchiveItem::file("update.app/Contents/MacOS/vorn_hub", "new", 0644)}},
        {"update.app a link",
         {ArchiveItem::dir("real/Contents/MacOS"),
          ArchiveItem::file("real/Contents/MacOS/vorn_hub", "n", 0755),
          ArchiveItem::symlink("update.app", "real")}},
        {"traversal", {ArchiveItem::file("../../escaped", "evil")}},
        {"absolute", {ArchiveItem::file("/tmp/vorn_update_abs_escape", "evil")}},
        {"link then file",
         {ArchiveItem::symlink("update.app", "../../.."),
          ArchiveItem::file("update.app/escaped", "evil")}},
        {"hard link outside",
         {ArchiveItem::hardlink("update.app/h",
                                "../../Apps/Vorn Hub.app/Contents/MacOS/vorn_hub")}},
        {"damaged", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Swap s;
        // The case without items stands for bytes that are not an archive at all.
        std::string bytes = c.items.empty() ? std::string("not a tar.gz") : s.archive(c.items);
        net_test::LogCapture logs(UPDATE_TARGET);
        auto st = update::replace_launcher_and_start(bytes, s.host());
        ASSERT_FALSE(st);
        // A bad archive has to be told apart from a place that cannot be written, because the two
        // lead to different statuses.
        EXPECT_EQ(app::classify_failure(st.error(), app::Stage::Replace).kind,
                  DownloadStatus::Kind::DownloadError);
        EXPECT_EQ(read(s.exe), "old");
        EXPECT_FALSE(s.exited);
        EXPECT_TRUE(s.started.empty());
        EXPECT_FALSE(fs::exists(s.root.path() / "escaped"));
        EXPECT_FALSE(fs::exists(s.root.path() / "Apps" / "escaped"));
        EXPECT_FALSE(fs::exists("/tmp/vorn_update_abs_escape"));
    }
}

TEST(UpdateSwap, SetuidBitIsDropped) {
    Swap s;
    auto items = good_bundle();
    // 0755 plus the set-user-id bit. The first must survive unpacking and the second must not.
    items[1].mode = 04755;
    ASSERT_TRUE(update::replace_launcher_and_start(s.archive(items), s.host()));
    auto perms = fs::status(s.exe).permissions();
    EXPECT_FALSE((perms & fs::perms::set_uid) != fs::perms::none);
    EXPECT_TRUE((perms & fs::perms::owner_exec) != fs::perms::none);
}

TEST(UpdateSwap, NameWithoutAppChangesNothing) {
    Swap s;
    // The bundle directory is worked out from the path of the executable, so changing that path
    // alone is enough to give it a name without ".app".
    s.exe = s.root.path() / "Apps" / "Vorn Hub" / "Contents" / "MacOS" / "vorn_hub";
    write(s.exe, "old");
    auto st = update::replace_launcher_and_start(s.archive(good_bundle()), s.host());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().display().starts_with("Invalid bundle directory: \""))
        << st.error().display();
    // The name is checked before any work starts, so not even the unpacking directory has been
    // created.
    EXPECT_FALSE(fs::exists(s.temp / "launcher_update"));
}

TEST(UpdateSwap, FailedStartRollsBack) {
    Swap s;
    // The start comes after the swap, so by the time it fails the new bundle is already in place
    // and has to be taken out again.
    s.start_fails = true;
    auto st = update::replace_launcher_and_start(s.archive(good_bundle()), s.host());
    ASSERT_FALSE(st);
    EXPECT_EQ(read(s.exe), "old");
    EXPECT_FALSE(s.exited);
    EXPECT_FALSE(fs::exists(s.temp / "launcher_backup"));
}

// The swap is one exchange: right after it, the new bundle is in place and the old
// one beside the update, both whole; a failed start exchanges them back.
TEST(UpdateSwap, OneExchangeKeepsABundleInPlace) {
    for (bool start_fails : {false, true}) {
        SCOPED_TRACE(start_fails ? "start fails" : "start succeeds");
        Swap s;
        s.start_fails = start_fails;
        update::Host host = s.host();
        std::vector<std::pair<fs::path, fs::path>> calls;
        std::vector<std::string> seen;  // the executable at both paths after each exchange
        host.exchange = [&](const fs::path& a, const fs::path& b) {
            calls.emplace_back(a, b);
            // Performs the real exchange, so the two reads that follow show the true state on disk
            // at that moment.
            const std::error_code ec = shared::files::exchange_paths(a, b);
            seen.push_back(read(a / "Contents" / "MacOS" / "vorn_hub") + "|" +
                           read(b / "Contents" / "MacOS" / "vorn_hub"));
            return ec;
        };
        auto st = update::replace_launcher_and_start(s.archive(good_bundle()), host);
        EXPECT_EQ(bool(st), !start_fails);
        const fs::path fresh = s.temp / "launcher_update" / "update.app";
        if (start_fails) {
            // The rollback is the same call with the same arguments, since exchanging twice
            // restores the start. "old|new" means the old bundle is beside the update and the new
            // one is installed; "new|old" is the state after undoing it.
            EXPECT_EQ(calls, (std::vector<std::pair<fs::path, fs::path>>{{fresh, s.bundle},
                                                                         {fresh, s.bundle}}));
            EXPECT_EQ(seen, (std::vector<std::string>{"old|new", "new|old"}));
            EXPECT_EQ(read(s.exe), "old");
        } else {
            EXPECT_EQ(calls, (std::vector<std::pair<fs::path, fs::path>>{{fresh, s.bundle}}));
            EXPECT_EQ(seen, (std::vector<std::string>{"old|new"}));
            EXPECT_EQ(read(s.exe), "new");
            EXPECT_FALSE(fs::exists(fresh));  // the old bundle, removed
        }
        EXPECT_FALSE(fs::exists(s.temp / "launcher_backup"));
    }
}

// Where the file system has no exchange the swap is two renames with their rollback;
// any other refusal of the exchange ends the update with the old bundle in place.
TEST(UpdateSwap, WithoutAnExchangeTwoRenamesSwap) {
    struct Case {
        std::errc refusal;
        bool renames;
    };
    // The first four refusals say that an exchange is not possible here, so the renames are tried.
    // A denied permission would stop a rename as well and must not lead to a second attempt.
    const Case cases[] = {
        {std::errc::function_not_supported, true}, {std::errc::invalid_argument, true},
        {std::errc::not_supported, true},          {std::errc::cross_device_link, true},
        {std::errc::permission_denied, false},
    };
    for (const Case& c : cases) {
        for (bool start_fails : {false, true}) {
            SCOPED_TRACE(std::make_error_code(c.refusal).message() +
                         (start_fails ? ", start fails" : ""));
            Swap s;
            s.start_fails = start_fails;
            update::Host host = s.host();
            // Refuses without touching either path, so any change on disk comes from the renames.
            host.exchange = [&](const fs::path&, const fs::path&) {
                return std::make_error_code(c.refusal);
            };
            auto st = update::replace_launcher_and_start(s.archive(good_bundle()), host);
            // The new bundle stays only if the renames were allowed and the start worked. With a
            // denied permission both start settings give the same result, because the start is not
            // reached.
            EXPECT_EQ(bool(st), c.renames && !start_fails);
            EXPECT_EQ(read(s.exe), c.renames && !start_fails ? "new" : "old");
            EXPECT_EQ(s.exited, c.renames && !start_fails);
            EXPECT_EQ(s.started.empty(), !c.renames || start_fails);
            EXPECT_FALSE(fs::exists(s.temp / "launcher_backup"));
            if (!c.renames) {
                EXPECT_EQ(app::classify_failure(st.error(), app::Stage::Replace).kind,
                          DownloadStatus::Kind::ReadOnly);
            }
        }
    }
}

TEST(UpdateSwap, CrossDeviceIsReadOnlyAndNothingLost) {
    // This is normally a separate memory file system, which the test needs so that a rename out of
    // the temporary directory crosses devices.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    Swap s;
    // The process id keeps test runs at the same time out of each other's directory.
    fs::path shm = fs::path("/dev/shm") / ("vorn_update_test_" + std::to_string(::getpid()));
    s.bundle = shm / "Vorn Hub.app";
    // Has to be set again as well, because its default was built from the earlier bundle path.
    s.exe = s.bundle / "Contents" / "MacOS" / "vorn_hub";
    write(s.exe, "old");
    auto st = update::replace_launcher_and_start(s.archive(good_bundle()), s.host());
    ASSERT_FALSE(st);
    EXPECT_EQ(app::classify_failure(st.error(), app::Stage::Replace).kind,
              DownloadStatus::Kind::ReadOnly);
    EXPECT_EQ(read(s.exe), "old");
    // Lies outside the temporary root, so it is not removed along with it.
    fs::remove_all(shm);
}

TEST(UpdateSwap, TemporaryRootIsOursAndNotALink) {
    // Writable by others: tightened to the owner, then used.
    {
        Swap s;
        ::chmod(s.temp.c_str(), 0777);
        auto st = update::replace_launcher_and_start(s.archive(good_bundle()), s.host());
        ASSERT_TRUE(st) << st.error().chain();
        // From 0777 to 0755: only the write permission of group and others is taken away, and
        // reading stays as it was.
        EXPECT_EQ(fs::status(s.temp).permissions() & fs::perms::all, fs::perms(0755));
        EXPECT_EQ(read(s.exe), "new");
    }
    // A link, or another user's directory: refused before anything is written.
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case c : {Case{"link", true}, Case{"other owner", false}}) {
        SCOPED_TRACE(c.name);
        Swap s;
        if (c.link) {
            fs::path link = s.root.path() / "tmplink";
            fs::create_directory_symlink(s.temp, link);
            // The host reads this path when called, so the updater is given the link, although the
            // directory behind it would be acceptable.
            s.temp = link;
        } else if (::geteuid() != 0 || ::chown(s.temp.c_str(), 65534, 65534) != 0) {
            continue;  // only root can give a directory away
        }
        auto st = update::replace_launcher_and_start(s.archive(good_bundle()), s.host());
        EXPECT_FALSE(st);
        EXPECT_EQ(read(s.exe), "old");
        // Also holds for the link case, since the path leads through the link into the real
        // directory.
        EXPECT_FALSE(fs::exists(s.temp / "launcher_update"));
        EXPECT_FALSE(s.exited);
    }
}

// The rename of the bundle refused by the file system, as for a bundle in a
// folder the user may not change. Tests run as root, whom no permission stops,
// so the swap runs in a child that has become an unprivileged user.
TEST(UpdateSwapDeathTest, PermissionDeniedIsReadOnlyAndNothingLost) {
    // The fast style forks without running the test again from the top, so the child works on the
    // same tree that the parent checks afterwards.
    GTEST_FLAG_SET(death_test_style, "fast");
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (uid == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "no unprivileged user \"nobody\" to run as";
        // The entry belongs to the C library and may be overwritten by a later lookup, so the two
        // numbers are copied out at once.
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    // Renaming a directory needs write permission on the folder around it. Mode 0555 on that
    // folder is therefore what makes the swap fail, not the mode of the bundle.
    Swap s;
    // The unprivileged user reaches the tree and owns the temporary directory,
    // but not the folder that holds the bundle.
    ::chmod(s.root.path().c_str(), 0755);
    ::chmod((s.root.path() / "Apps").c_str(), 0555);
    if (::geteuid() == 0) {
        // The updater refuses a temporary directory owned by someone else, so without this the
        // test would fail for the wrong reason.
        ASSERT_EQ(::chown(s.temp.c_str(), uid, gid), 0);
    }
    // Packed before the child changes its user, because the archive file is written into the root
    // directory, where the unprivileged user cannot create files.
    const std::string bytes = s.archive(good_bundle());
    // The group is changed first, since the right to do so is lost with the user. Each exit code
    // names one outcome: 3 the user could not be changed, 4 the update succeeded, 5 the failure
    // was classified differently, 0 as expected. Leaving through _exit skips the destructors, so
    // the child does not delete the tree the parent still needs.
    EXPECT_EXIT(
        {
            if (::geteuid() == 0 && (::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
            auto st = update::replace_launcher_and_start(bytes, s.host());
            if (st) ::_exit(4);
            auto status = app::classify_failure(st.error(), app::Stage::Replace);
            ::_exit(status.kind == DownloadStatus::Kind::ReadOnly ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read(s.exe), "old");
    // The old bundle must not be left in the backup place either.
    EXPECT_FALSE(fs::exists(s.temp / "launcher_backup" / "Contents"));
    ::chmod((s.root.path() / "Apps").c_str(), 0755);
}

// The real start and exit: the new executable (a script here) runs with the
// same arguments, marked as a restart, after the old process is gone, and the exit
// status is 0.
TEST(UpdateSwapDeathTest, RestartsTheNewExecutableAndExitsWithZero) {
    GTEST_FLAG_SET(death_test_style, "fast");
    Swap s;
    // The script writes each argument followed by a bar into a ".part" file and then renames it,
    // so this name appears only once its content is complete.
    const fs::path marker = s.root.path() / "started_with";
    auto items = good_bundle();
    // It also notes whether it was told that it is a restart.
    items[1].content = "#!/bin/sh\nprintf '%s|' \"$@\" \"restart=$VORN_HUB_RESTARTED\" > '" +
                       marker.string() + ".part'\nmv '" + marker.string() + ".part' '" +
                       marker.string() + "'\n";
    const std::string bytes = s.archive(items);
    // Only the start and the exit are replaced by the real ones. The paths and the command line
    // stay those of the temporary tree.
    update::Host host = s.host();
    const update::Host real = update::Host::system();
    host.start = real.start;
    host.exit = real.exit;
    // The swap must not return here: if it did, the child would not have exited with 0 and the
    // expectation would fail.
    EXPECT_EXIT((void)update::replace_launcher_and_start(bytes, host), ::testing::ExitedWithCode(0),
                "");
    // The new executable runs independently of this process, so the only way to see it is to look
    // for its file. The loop ends as soon as the file exists and gives up after 6000 waits of 10
    // ms, about a minute.
    for (int i = 0; i < 6000 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker)) << "the new executable did not run";
    EXPECT_EQ(read(marker), "launch|--x y|restart=1|");
    EXPECT_TRUE(read(s.exe).starts_with("#!/bin/sh"));
    EXPECT_FALSE(fs::exists(s.temp / "launcher_backup"));
}

}  // namespace
