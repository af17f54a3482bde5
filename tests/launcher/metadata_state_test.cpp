// The metadata task against a fake server on 127.0.0.1: each way the metadata can be
// obtained, with the record it leaves in the log, and the task run in the background.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "launcher/app/metadata_state.hpp"
#include "shared/files/hashing.hpp"
#include "support/digests.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace launcher::app::metadata_state;
using launcher::app::BackgroundTask;
using shared::version::version_manifest::MetadataInfo;
using test_support::read_file;
using test_support::write_file;
using namespace std::chrono_literals;

namespace {

// Bounds the waits in the slow handler and in the background tests, so a hang ends as a failed
// assertion and not as a stuck run.
constexpr auto METADATA_WAIT = 60s;  // only a hung task reaches it

using test_support::sha1_of;

// Server threads run the route handler while the test body runs, so bodies, release and
// slow_waiting are shared under mutex. A test that edits bodies after SetUp takes the lock first.
class MetadataStateTest : public test_support::TempHome {
  protected:
    // The base SetUp runs first because launcher_dir is built from home(). The route and the
    // documents are in place before the server starts, so no request can meet a half-filled map.
    void SetUp() override {
        TempHome::SetUp();
        root_doc = read_file(fs::path(VORN_FIXTURES_DIR) / "mojang" / "versions" / "1.20.1.json");
        // Kept as the dumped string because the digest is taken over these exact bytes. Parsing
        // and dumping again could reorder or respace them and change the SHA-1.
        child_doc = nlohmann::json{{"id", "loader-1.20.1"},
                                   {"inheritsFrom", "1.20.1"},
                                   {"mainClass", "net.example.Knot"},
                                   {"libraries", nlohmann::json::array()}}
                        .dump();
        extra_doc = R"({"include":[],"resources_url_base":"http://127.0.0.1:1/objects"})";
        server.http().Get("/v/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::unique_lock lock(mutex);
            // The notification precedes the increment, but both happen under the mutex. A test
            // waiting on slow_arrived can check its predicate only once released.wait_for gives
            // the mutex up, and by then slow_waiting is already 1.
            if (req.matches[1] == "slow.json") {
                slow_arrived.notify_all();
                ++slow_waiting;
                // Waiting releases the mutex, so other requests and the test can go on meanwhile.
                // After release, or after the full wait, the handler falls through and answers
                // from bodies like any other path.
                released.wait_for(lock, METADATA_WAIT, [this] { return release; });
            }
            // Keys are full request paths with the /v/ prefix. A path without an entry gets 404,
            // which is how tests produce an error answer from a reachable server.
            auto it = bodies.find(req.path);
            if (it == bodies.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/json");
        });
        bodies["/v/1.20.1.json"] = root_doc;
        bodies["/v/loader.json"] = child_doc;
        bodies["/v/extra.json"] = extra_doc;
        server.start();
        launcher_dir = home() / "launcher";
    }
    // The order matters. The flag is set under the lock so a handler about to sleep cannot miss
    // it, the pool is joined while the server can still answer its tasks, and the temporary home
    // is torn down last, when no task can still write there.
    void TearDown() override {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
        pool.join();
        server.stop();
        TempHome::TearDown();
    }

    // A Fabric-like instance over the game version, with extra metadata, served here.
    VersionInfo instance(const std::string& base) const {
        // The id and the name differ on purpose: version files are stored by id and the extra
        // metadata by name, so a mix-up would show. The digests come from the served documents,
        // while base decides where the three URLs point, which lets a test aim at a dead port with
        // the digests unchanged.
        VersionInfo info;
        info.id = "loader-1.20.1";
        info.url = base + "/v/loader.json";
        info.sha1 = sha1_of(child_doc);
        info.name = "My Instance";
        info.inherits_from = {MetadataInfo{"1.20.1", base + "/v/1.20.1.json", sha1_of(root_doc)}};
        info.extra_metadata_url = base + "/v/extra.json";
        info.extra_metadata_sha1 = sha1_of(extra_doc);
        return info;
    }
    VersionInfo instance() const { return instance(server.url()); }

    fs::path version_file(const std::string& id) const {
        // The id appears twice, as directory and as file name: loader-1.20.1 gives
        // versions/loader-1.20.1/loader-1.20.1.json.
        return launcher_dir / "versions" / id / (id + ".json");
    }

    test_support::FakeServer server;
    std::mutex mutex;
    // slow_arrived tells the test that a request reached the server, and released lets that
    // request be answered. Both are used with the same mutex.
    std::condition_variable released, slow_arrived;
    bool release = false;
    int slow_waiting = 0;
    std::map<std::string, std::string> bodies;
    std::string root_doc, child_doc, extra_doc;
    fs::path launcher_dir;
    // Runs the background tasks. TearDown joins it, so a task cannot outlive the server or the
    // directories it uses.
    boost::asio::thread_pool pool{2};
};

// Tests compare this count with the size of the whole log: one error and one record in total means
// nothing else was logged at another level.
std::vector<std::string> records_at(const net_test::LogCapture& log,
                                    spdlog::level::level_enum level) {
    return log.texts(level);
}

}  // namespace

TEST_F(MetadataStateTest, OnlineFetchesWhatIsMissingAndThenNothing) {
    net_test::LogCapture log("launcher::app::metadata_state");
    const VersionInfo info = instance();
    MetadataFetchResult r = get_metadata(info, launcher_dir, std::nullopt);
    EXPECT_EQ(r.status, MetadataFetchStatus::Online);
    EXPECT_EQ(r.version_info, info);
    ASSERT_TRUE(r.metadata);
    EXPECT_EQ(r.metadata->name, "My Instance");
    // The child and its parent are kept as two versions. The parent id comes from inheritsFrom,
    // and the main class reported for the pair is the child's.
    ASSERT_EQ(r.metadata->versions.size(), 2u);
    EXPECT_EQ(r.metadata->get_parent_id(), "1.20.1");
    EXPECT_EQ(r.metadata->get_main_class(), "net.example.Knot");
    ASSERT_TRUE(r.metadata->extra);
    EXPECT_EQ(r.metadata->extra->resources_url_base, "http://127.0.0.1:1/objects");
    EXPECT_EQ(read_file(version_file("1.20.1")), root_doc);
    EXPECT_EQ(read_file(launcher_dir / "versions_extra" / "My Instance.json"), extra_doc);
    // One request each for the loader, the game version and the extra metadata. The counter is
    // cumulative, so the later expectations of 3 and 4 mean no new request and then one more.
    EXPECT_EQ(server.requests(), 3u);

    // Everything matches now: compared, nothing fetched.
    MetadataFetchResult again = get_metadata(info, launcher_dir, std::nullopt);
    EXPECT_EQ(again.status, MetadataFetchStatus::Online);
    EXPECT_TRUE(again.metadata);
    EXPECT_EQ(server.requests(), 3u);

    // A file that differs from the manifest's digest is fetched again, alone.
    write_file(version_file("loader-1.20.1"), "{}");
    MetadataFetchResult repaired = get_metadata(info, launcher_dir, std::nullopt);
    EXPECT_EQ(repaired.status, MetadataFetchStatus::Online);
    EXPECT_EQ(server.requests("/v/loader.json"), 2u);
    EXPECT_EQ(server.requests(), 4u);
    EXPECT_TRUE(log.records().empty());
}

TEST_F(MetadataStateTest, AKeptResultComesBackAtOnceWithoutTouchingAnything) {
    net_test::LogCapture log("launcher::app::metadata_state");
    // The metadata is empty, and the pointer comparison below shows that this very object comes
    // back and not a rebuilt one.
    auto held = std::make_shared<const CompleteVersionMetadata>();
    for (auto status : {MetadataFetchStatus::Online, MetadataFetchStatus::LocalFallback,
                        MetadataFetchStatus::OfflineMode}) {
        // The kept status is returned as given: OfflineMode stays OfflineMode although the server
        // is reachable here.
        MetadataFetchResult r = get_metadata(instance(), launcher_dir, KeptMetadata{held, status});
        EXPECT_EQ(r.metadata, held);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.version_info, instance());
    }
    EXPECT_EQ(server.requests(), 0u);
    // SetUp names this directory but does not create it, so its absence shows that nothing was
    // written.
    EXPECT_FALSE(fs::exists(launcher_dir));
    EXPECT_TRUE(log.records().empty());
}

TEST_F(MetadataStateTest, AVanillaEntryComparesOnlyItsOwnFile) {
    // With no parent, name or extra metadata set, one download completes the result.
    VersionInfo info;
    info.id = "1.20.1";
    info.url = server.url("/v/1.20.1.json");
    info.sha1 = sha1_of(root_doc);
    MetadataFetchResult r = get_metadata(info, launcher_dir, std::nullopt);
    EXPECT_EQ(r.status, MetadataFetchStatus::Online);
    ASSERT_TRUE(r.metadata);
    EXPECT_EQ(r.metadata->versions.size(), 1u);
    EXPECT_FALSE(r.metadata->extra);
    EXPECT_EQ(server.requests(), 1u);
}

TEST_F(MetadataStateTest, ALostConnectionIsOfflineModeWithOrWithoutLocalFiles) {
    // Nothing listens on this port, so the connection itself fails. That is what separates
    // OfflineMode from LocalFallback, where a server does answer, but with an error.
    const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    {
        // A never-synced instance: nothing to read, and no error is logged.
        net_test::LogCapture log("launcher::app::metadata_state");
        MetadataFetchResult r = get_metadata(instance(dead), launcher_dir, std::nullopt);
        EXPECT_EQ(r.status, MetadataFetchStatus::OfflineMode);
        EXPECT_FALSE(r.metadata);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, spdlog::level::info);
        EXPECT_EQ(log.records()[0].text, "Metadata offline mode");
    }
    // Fills the directory from the live server, so the next block has copies to read once the
    // network is gone.
    ASSERT_EQ(get_metadata(instance(), launcher_dir, std::nullopt).status,
              MetadataFetchStatus::Online);
    {
        // The manifest moved on while the network is gone: the copies on disk serve.
        net_test::LogCapture log("launcher::app::metadata_state");
        VersionInfo moved = instance(dead);
        // The changed digest forces a download attempt. With the old one the files on disk would
        // match, no request would be needed and the status would be Online.
        moved.sha1 = sha1_of("a newer loader");
        MetadataFetchResult r = get_metadata(moved, launcher_dir, std::nullopt);
        EXPECT_EQ(r.status, MetadataFetchStatus::OfflineMode);
        ASSERT_TRUE(r.metadata);
        EXPECT_EQ(r.metadata->get_id(), "loader-1.20.1");
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].level, spdlog::level::info);
        EXPECT_EQ(log.records()[0].text, "Metadata offline mode");
    }
}

TEST_F(MetadataStateTest, AnErrorAnswerReadsTheLocalFilesInsteadAndSaysSo) {
    ASSERT_EQ(get_metadata(instance(), launcher_dir, std::nullopt).status,
              MetadataFetchStatus::Online);
    net_test::LogCapture log("launcher::app::metadata_state");
    VersionInfo moved = instance();
    // The path has no entry in bodies, and the new digest below makes the local loader look
    // outdated, so the request is really sent and refused.
    moved.url = server.url("/v/gone.json");  // 404
    moved.sha1 = sha1_of("a newer loader");
    MetadataFetchResult r = get_metadata(moved, launcher_dir, std::nullopt);
    EXPECT_EQ(r.status, MetadataFetchStatus::LocalFallback);
    ASSERT_TRUE(r.metadata);
    EXPECT_EQ(r.metadata->get_main_class(), "net.example.Knot");

    const auto errors = records_at(log, spdlog::level::err);
    // The failed download leaves one error record although metadata was obtained. Its text must
    // carry both the HTTP status and the URL, so the cause can be found from the log alone.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(log.records().size(), 1u);
    const std::string head = "Error getting metadata (reading local instead):\n";
    ASSERT_TRUE(errors[0].starts_with(head)) << errors[0];
    EXPECT_NE(errors[0].find("404"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(moved.url), std::string::npos) << errors[0];
}

TEST_F(MetadataStateTest, ABrokenDocumentFailsOnlineAndLocallyAndLogsBothInOneRecord) {
    const std::string broken = "{\"id\": \"1.20.1\", ";
    {
        std::lock_guard lock(mutex);
        bodies["/v/1.20.1.json"] = broken;
    }
    VersionInfo info = instance();
    // The digest is that of the broken text, so the file counts as the right one and the failure
    // comes from parsing it. A plain digest mismatch would test something else.
    info.inherits_from[0].sha1 = sha1_of(broken);
    net_test::LogCapture log("launcher::app::metadata_state");
    MetadataFetchResult r = get_metadata(info, launcher_dir, std::nullopt);
    EXPECT_EQ(r.status, MetadataFetchStatus::Failed);
    EXPECT_FALSE(r.metadata);
    EXPECT_EQ(r.version_info, info);

    // Both reads met the same broken file on disk.
    auto local = CompleteVersionMetadata::read_local(launcher_dir, info);
    ASSERT_FALSE(local);
    // The expected text is obtained by reading the same directory again. The log must then hold
    // this text twice, once for the online attempt and once for the local one.
    const std::string why = local.error().debug();
    const auto errors = records_at(log, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(log.records().size(), 1u);
    EXPECT_EQ(errors[0], "Error getting metadata:\n" + why + "\nlocal metadata error:\n" + why);
}

TEST_F(MetadataStateTest, MissingNamedExtraMetadataFailsTheWholeRead) {
    {
        // Both version documents can still be fetched. The instance names an extra document that
        // cannot be had from either place, and that alone must fail the result.
        std::lock_guard lock(mutex);
        bodies.erase("/v/extra.json");
    }
    net_test::LogCapture log("launcher::app::metadata_state");
    MetadataFetchResult r = get_metadata(instance(), launcher_dir, std::nullopt);
    // The download fails with 404 and the local read finds no extra metadata file.
    EXPECT_EQ(r.status, MetadataFetchStatus::Failed);
    EXPECT_FALSE(r.metadata);
    const auto errors = records_at(log, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error getting metadata:\n")) << errors[0];
    // The second heading in the same record shows that the local read was tried as well and that
    // its error was not logged separately.
    EXPECT_NE(errors[0].find("\nlocal metadata error:\n"), std::string::npos) << errors[0];
}

TEST_F(MetadataStateTest, AHostileIdOrNameIsAFailureThatWritesNothingOutside) {
    // A step to the parent, an absolute path and the current directory. Each is tried as id and as
    // name, because both become parts of file paths.
    for (auto hostile : {"../escape", "/abs", "."}) {
        SCOPED_TRACE(hostile);
        VersionInfo as_id = instance();
        as_id.id = hostile;
        VersionInfo as_name = instance();
        as_name.name = hostile;
        for (const VersionInfo& info : {as_id, as_name}) {
            // A new capture per call, so the count of one error applies to each combination by
            // itself.
            net_test::LogCapture log("launcher::app::metadata_state");
            MetadataFetchResult r = get_metadata(info, launcher_dir, std::nullopt);
            EXPECT_EQ(r.status, MetadataFetchStatus::Failed);
            EXPECT_FALSE(r.metadata);
            EXPECT_EQ(records_at(log, spdlog::level::err).size(), 1u);
        }
    }
    EXPECT_FALSE(fs::exists(home() / "escape"));
    EXPECT_FALSE(fs::exists(launcher_dir / "escape"));
    // No request at all means the values are refused before any download starts, not merely when
    // the file is about to be written.
    EXPECT_EQ(server.requests(), 0u);
}

TEST_F(MetadataStateTest, RunsAsABackgroundTaskThatCallsBackOnce) {
    std::promise<void> called;
    std::atomic<int> calls = 0;
    auto gui = std::make_shared<launcher::app::GuiContext>();
    // The callback can run on a pool thread, hence the atomic. Setting a promise twice throws, so
    // only the first call sets it and a second one would show up in the count.
    gui->set_waker([&] {
        if (calls.fetch_add(1) == 0) called.set_value();
    });
    auto task =
        start_metadata_task(pool.get_executor(), gui, instance(), launcher_dir, std::nullopt);
    ASSERT_EQ(called.get_future().wait_for(METADATA_WAIT), std::future_status::ready);
    ASSERT_TRUE(task.has_result());
    // take_result consumes the task, so the task is moved from and not used again.
    auto outcome = std::move(task).take_result();
    ASSERT_TRUE(outcome.is_finished());
    EXPECT_EQ(outcome.finished()->status, MetadataFetchStatus::Online);
    EXPECT_TRUE(outcome.finished()->metadata);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(MetadataStateTest, ACancelledTaskGivesNoResultAndLogsNothing) {
    {
        std::lock_guard lock(mutex);
        // The slow path serves the loader document, whose digest matches the one in info. An
        // answer would therefore succeed, and the missing result can only come from the
        // cancellation.
        bodies["/v/slow.json"] = child_doc;
    }
    VersionInfo info = instance();
    info.url = server.url("/v/slow.json");
    net_test::LogCapture log("launcher::app::metadata_state");
    std::promise<void> called;
    auto gui = std::make_shared<launcher::app::GuiContext>();
    // One wake is expected even though the task is cancelled; a second would throw from the
    // promise.
    gui->set_waker([&] { called.set_value(); });
    std::optional<BackgroundTask<MetadataFetchResult>> field =
        start_metadata_task(pool.get_executor(), gui, info, launcher_dir, std::nullopt);
    {
        std::unique_lock lock(mutex);
        // Waits until the request is held at the server, so the cancellation hits a download in
        // progress and not a task that has yet to start.
        ASSERT_TRUE(
            slow_arrived.wait_for(lock, METADATA_WAIT, [this] { return slow_waiting > 0; }));
    }
    field->cancel();
    // The cancelled outcome is there at once, before the worker has noticed the request to stop.
    EXPECT_TRUE(field->has_result());
    // The download stops at its next check of the token, long before the server answers.
    ASSERT_EQ(called.get_future().wait_for(METADATA_WAIT), std::future_status::ready);
    // The task is moved out before the optional is cleared, as an owner would do on receiving the
    // wake-up, so the outcome is read from the moved task.
    BackgroundTask<MetadataFetchResult> taken = std::move(*field);
    field.reset();
    EXPECT_TRUE(std::move(taken).take_result().is_cancelled());
    EXPECT_TRUE(log.records().empty());
}
