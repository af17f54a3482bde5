// The Forge and NeoForge generator end to end: fake Forge and NeoForge services on
// 127.0.0.1, and a small Java program compiled here standing in for the installer.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "shared/base/process.hpp"
#include "shared/files/hashing.hpp"
#include "shared/http/http.hpp"
#include "shared/loader_generator/forge.hpp"
#include "shared/paths/paths.hpp"
#include "support/digests.hpp"
#include "support/fake_forge_installer.hpp"
#include "support/fake_java.hpp"
#include "support/fake_server.hpp"
#include "support/fixtures.hpp"
#include "support/net_test_support.hpp"
#include "support/required_tools.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace shared::loader_generator;
using namespace shared::loader_generator::forge;
using shared::version::version_manifest::VersionInfo;
using test_support::FakeServer;
using test_support::read_file;
using test_support::write_file;

namespace {

// The LogCapture objects in these tests are created with this name, and several tests compare
// exact log texts or counts taken from them.
constexpr const char* LOG_TARGET = "shared::loader_generator::forge";

using test_support::fixture_text;

using test_support::sha1_of;

// Erases from the key through the first "}," after it, so the members on either side still join
// up: {"a":1,"javaVersion":{"x":8},"b":2} becomes {"a":1,"b":2}. The value must be a flat object
// with another member after it. A document without the key makes erase throw std::out_of_range.
std::string without_java_version(std::string doc) {
    const auto at = doc.find("\"javaVersion\"");
    const auto end = doc.find("},", at);
    doc.erase(at, end + 2 - at);
    return doc;
}

// Signal 0 delivers nothing and just asks whether the pid exists. ESRCH means it doesn't; any
// other error, such as EPERM for a process owned by someone else, counts as still there. A killed
// child that nobody has waited for still exists too, so true also means it was reaped. The file
// must start with a number, or stol throws.
bool process_gone(const fs::path& pid_file) {
    const pid_t pid = static_cast<pid_t>(std::stol(read_file(pid_file)));
    return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// Each test gets its own server, temporary launcher directory and host addresses. A test picks the
// installer with use() and the digest reply with serve_digest(), runs
// generator(...).generate(base()), then checks the files under base() and the request paths the
// handlers recorded. The handlers run on the server's threads, so mode, digest and both path lists
// are touched under the mutex.
class ForgeGeneration : public ::testing::Test {
  protected:
    void SetUp() override {
        VORN_REQUIRE_JAVA_STANDINS(test_support::forge_installers().ok);
        docs["1.20.1"] = fixture_text("mojang/versions/1.20.1.json");
        docs["1.21.1"] = fixture_text("mojang/versions/1.21.1.json");
        // With the key cut out, this game makes the generator fall back to its default Java, which
        // the 1.7.10 test sees as a warning followed by "Getting java 8".
        docs["1.7.10"] = without_java_version(fixture_text("mojang/versions/1.7.10.json"));
        for (const auto& [id, doc] : docs)
            server.serve("/v/" + id + ".json", doc, "application/json");
        server.serve("/net/minecraftforge/forge/promotions_slim.json",
                     fixture_text("loaders/forge_promotions_slim.json"), "application/json");
        server.serve("/net/minecraftforge/forge/maven-metadata.json",
                     fixture_text("loaders/forge_maven_metadata.json"), "application/json");
        server.serve("/releases/net/neoforged/neoforge/maven-metadata.xml",
                     fixture_text("loaders/neoforge_maven_metadata.xml"), "application/xml");
        // One handler covers both repositories. httplib matches a pattern against the whole path,
        // so a request ending in .jar.sha1 does not land here and needs the route below.
        server.http().Get(
            R"(/(net/minecraftforge/forge|releases/net/neoforged/neoforge)/[^/]+/[^/]+-installer\.jar)",
            [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex);
                // Recorded before the 404 below, so a refused request shows up in
                // installers_fetched() as well.
                installer_paths.push_back(req.path);
                // The digest route makes no such exception: 47.0.1 has a matching digest but no
                // jar, so the 404 its test expects comes from the jar request.
                if (req.path.find("47.0.1") != std::string::npos) {
                    res.status = 404;
                    return;
                }
                // The mode must be a key of jars, since at() throws for any other string.
                res.set_content(test_support::forge_installers().jars.at(mode),
                                "application/java-archive");
            });
        // The digest files the repositories serve beside each artifact.
        server.http().Get(
            R"(/(net/minecraftforge/forge|releases/net/neoforged/neoforge)/[^/]+/[^/]+-installer\.jar\.sha1)",
            [this](const httplib::Request& req, httplib::Response& res) {
                std::lock_guard lock(mutex);
                digest_paths.push_back(req.path);
                if (digest == "missing") {
                    res.status = 404;
                    return;
                }
                const std::string right = sha1_of(test_support::forge_installers().jars.at(mode));
                if (digest == "right") res.set_content(right, "text/plain");
                // Digest, two spaces, the last segment of the request path and a newline: the
                // layout sha1sum prints.
                if (digest == "named")
                    res.set_content(right + "  " + req.path.substr(req.path.rfind('/') + 1) + "\n",
                                    "text/plain");
                // A well-formed digest that belongs to other content, so the refusal has to come
                // from comparing it and not from failing to read it.
                if (digest == "wrong") res.set_content(sha1_of("another jar"), "text/plain");
            });
        server.start();
        // One of the three addresses ends in a slash and the other two do not, so the code that
        // joins paths to them has to cope with both forms.
        hosts.forge_files = server.url("");
        hosts.forge_maven = server.url("/");
        hosts.neoforge_maven = server.url("");
    }

    // The digest is taken from the same string the server sends for this id, so the two can't
    // drift apart. An id that SetUp did not load makes at() throw.
    VersionInfo game(const std::string& id) const {
        return VersionInfo{
            .id = id, .url = server.url("/v/" + id + ".json"), .sha1 = sha1_of(docs.at(id))};
    }
    // Returns a generator wired to the fake server. It comes back by value and has not run yet, so
    // a test can still change its hosts or its time limit before calling generate(). An empty
    // version asks the generator to choose one itself.
    ForgeGenerator generator(Loader loader, const std::string& game_version,
                             std::optional<std::string> version) const {
        ForgeGenerator g("Modded", game(game_version), std::move(version),
                         progress::no_progress_bar(), loader);
        g.hosts = hosts;
        g.installer.java_search = {};
        // Nothing listens on this port, so an attempt to download a runtime fails to connect
        // instead of reaching a public service. The Java a test needs has to be found on this
        // machine.
        g.installer.java_download.api_base =
            "http://127.0.0.1:" + std::to_string(test_support::closed_port());
        return g;
    }
    // One level below the temporary directory, which leaves room to notice files that escape from
    // the launcher directory: the tests look for tmp/evil and tmp/x.
    fs::path base() const { return tmp.path() / "launcher"; }
    // Call this before generate(): the handlers read the mode at the moment a request arrives.
    void use(std::string m) {
        std::lock_guard lock(mutex);
        mode = std::move(m);
    }
    // Returns a copy made under the lock, so a test can compare it while the server goes on
    // running.
    std::vector<std::string> installers_fetched() {
        std::lock_guard lock(mutex);
        return installer_paths;
    }
    void serve_digest(std::string d) {
        std::lock_guard lock(mutex);
        digest = std::move(d);
    }
    std::vector<std::string> digests_fetched() {
        std::lock_guard lock(mutex);
        return digest_paths;
    }
    // A `java` in the launcher's own runtime directory that answers as `version`
    // and runs everything else with this machine's runtime.
    void own_runtime(const std::string& major, const std::string& version) {
        // A failed assertion here leaves this helper but not the calling test, which then carries
        // on without the script.
        const auto real = process::find_executable("java");
        ASSERT_TRUE(real);
        // The version text goes to stderr, where java -version prints it, and it sits in single
        // quotes, so it must not contain one. For any other arguments exec replaces the shell with
        // the real java, so exit status, output and process id are those of java itself.
        test_support::write_script(base() / "java" / major / "bin" / "java",
                                   "if [ \"$1\" = \"-version\" ]; then printf '%s' '" +
                                       test_support::java_version_text(version) +
                                       "' >&2; exit 0; fi\nexec '" + real->string() + "' \"$@\"");
    }

    test_support::TempDir tmp;
    FakeServer server;
    ForgeHosts hosts;
    std::map<std::string, std::string> docs;
    std::mutex mutex;
    std::string mode = "normal";
    std::string digest = "right";  // "named", "wrong", "missing"
    std::vector<std::string> installer_paths;
    std::vector<std::string> digest_paths;
};

}  // namespace

// Runs the same installation twice. The first run names no version and gets the recommended build,
// 47.3.0; the second asks for 47.3.0 outright. Both resolve to the directory 1.20.1-47.3.0, so the
// second finds the marker of the first.
TEST_F(ForgeGeneration, ForgeRecommendedBuildIsInstalledAndItsResultsCopied) {
    net_test::LogCapture logs(LOG_TARGET);
    auto r = generator(Loader::Forge, "1.20.1", std::nullopt).generate(base());
    ASSERT_TRUE(r) << r.error().debug();

    const fs::path inst = base() / ".forge" / "1.20.1-47.3.0";
    // Comparing the whole list also proves that the jar was requested exactly once.
    EXPECT_EQ(installers_fetched(),
              std::vector<std::string>{"/net/minecraftforge/forge/1.20.1-47.3.0/"
                                       "forge-1.20.1-47.3.0-installer.jar"});
    EXPECT_EQ(digests_fetched(),
              std::vector<std::string>{"/net/minecraftforge/forge/1.20.1-47.3.0/"
                                       "forge-1.20.1-47.3.0-installer.jar.sha1"});
    EXPECT_EQ(read_file(inst / "installer-runs.log"), "--installClient .\n");
    EXPECT_TRUE(fs::is_regular_file(inst / "forge.lock"));
    EXPECT_TRUE(fs::is_regular_file(inst / "forge-1.20.1-47.3.0-installer.jar"));

    // The game's own metadata comes first and the loader's second, tied to the first by
    // inherits_from. Both entries are indexed below, so a wrong size has to end the test here.
    ASSERT_EQ(r->metadata.size(), 2u);
    EXPECT_EQ(r->metadata[0].id, "1.20.1");
    EXPECT_EQ(r->metadata[1].id, "1.20.1-forge-47.3.0");
    EXPECT_EQ(r->metadata[1].inherits_from, "1.20.1");
    // Only lower-case .jar files count, found inside a directory named like a jar too.
    const fs::path libs = base() / "libraries";
    // A set, because the order in which the libraries are found is not part of the contract. It
    // would also hide duplicates, but the "Found 3 extra Forge libs" line checked below pins the
    // count.
    std::set<fs::path> extra(r->extra_libs_paths.begin(), r->extra_libs_paths.end());
    EXPECT_EQ(extra,
              (std::set<fs::path>{libs / "net/minecraftforge/forge/47.3.0/forge-47.3.0-client.jar",
                                  libs / "org/example/lib/1.0/lib-1.0.jar",
                                  libs / "odd/dir.jar/inner.jar"}));
    EXPECT_EQ(read_file(libs / "org/example/lib/1.0/lib-1.0.jar"), "lib");
    EXPECT_FALSE(fs::exists(libs / "notes"));
    // The loader JSON is stored in the launcher's own compact form.
    const fs::path stored =
        base() / "versions" / "1.20.1-forge-47.3.0" / "1.20.1-forge-47.3.0.json";
    // Serialising the parsed metadata again must give the very bytes on disk, which would fail if
    // the installer's own JSON had been copied over unchanged.
    EXPECT_EQ(read_file(stored), version::version_metadata::to_json_string(r->metadata[1]));

    // Each line just has to be present; neither order nor additional lines matter.
    const auto info = logs.texts(spdlog::level::info);
    for (const char* line :
         {"Generating Forge instance \"Modded\", minecraft version 1.20.1",
          "Version not set, using \"recommended\"", "Using Forge version 47.3.0", "Getting java 17",
          "Found 3 extra Forge libs", "Forge version \"Modded\" generated"})
        EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;

    // Again: the marker makes the installer run skip everything but reading the id.
    const auto lock_time = fs::last_write_time(inst / "forge.lock");
    auto again = generator(Loader::Forge, "1.20.1", "47.3.0").generate(base());
    ASSERT_TRUE(again) << again.error().debug();
    // Metadata equal to the first run's shows that skipping the installer loses nothing the caller
    // needs.
    EXPECT_EQ(again->metadata, r->metadata);
    EXPECT_EQ(installers_fetched().size(), 1u);
    EXPECT_EQ(read_file(inst / "installer-runs.log"), "--installClient .\n");
    // An unchanged time shows that the second run did not write the marker again.
    EXPECT_EQ(fs::last_write_time(inst / "forge.lock"), lock_time);
    EXPECT_EQ(
        logs.count(spdlog::level::info, "Forge 47.3.0 already present, skipping installation"), 1u);
}

TEST_F(ForgeGeneration, NeoforgeNewestBuildOfTheGameVersionWithTheRetryForOldInstallers) {
    // The 1.21.1 document asks for Java 21 and no runtime can be downloaded here, so the launcher
    // directory has to offer one that reports itself as 21.
    own_runtime("21", "21.0.4");
    use("old");
    net_test::LogCapture logs(LOG_TARGET);
    auto r = generator(Loader::NeoForge, "1.21.1", std::nullopt).generate(base());
    ASSERT_TRUE(r) << r.error().debug();
    // 21.10.x and 21.11.x are newer but belong to other game versions.
    const fs::path inst = base() / ".neoforge" / "1.21.1-21.1.209";
    EXPECT_EQ(installers_fetched(),
              std::vector<std::string>{
                  "/releases/net/neoforged/neoforge/21.1.209/neoforge-21.1.209-installer.jar"});
    // Exactly one retry, without the switch and its directory.
    EXPECT_EQ(read_file(inst / "installer-runs.log"), "--installClient .\n\n");
    EXPECT_EQ(logs.count(spdlog::level::info, "Retrying without '--installClient' argument."), 1u);
    EXPECT_EQ(logs.count(spdlog::level::info, "Version not set, using latest"), 1u);
    EXPECT_EQ(logs.count(spdlog::level::info, "Getting java 21"), 1u);
    // A first attempt that the retry makes good must not be logged as an error.
    EXPECT_TRUE(logs.texts(spdlog::level::err).empty());
    ASSERT_EQ(r->metadata.size(), 2u);
    // A NeoForge id carries no game version, unlike the Forge id 1.20.1-forge-47.3.0.
    EXPECT_EQ(r->metadata[1].id, "neoforge-21.1.209");
    EXPECT_TRUE(fs::is_regular_file(base() / "versions/neoforge-21.1.209/neoforge-21.1.209.json"));
}

TEST_F(ForgeGeneration, RepeatedFormOfAForgeVersionAndTheDefaultJavaForOldGames) {
    // Java 8 reports itself in the old 1.8.0 form, so this also checks that such a text is taken
    // as major version 8.
    own_runtime("8", "1.8.0_292");
    net_test::LogCapture logs(LOG_TARGET);
    // The request 10.13.4.1614 is listed with the game version repeated, as 10.13.4.1614-1.7.10.
    // That longer form must then be used throughout: in the directory, the URL and the loader id.
    auto r = generator(Loader::Forge, "1.7.10", "10.13.4.1614").generate(base());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_TRUE(fs::is_directory(base() / ".forge" / "1.7.10-10.13.4.1614-1.7.10"));
    EXPECT_EQ(installers_fetched(),
              std::vector<std::string>{"/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/"
                                       "forge-1.7.10-10.13.4.1614-1.7.10-installer.jar"});
    EXPECT_EQ(logs.count(spdlog::level::warn, "Java version not found, using default"), 1u);
    EXPECT_EQ(logs.count(spdlog::level::info, "Getting java 8"), 1u);
    EXPECT_EQ(r->metadata[1].id, "1.7.10-forge-10.13.4.1614-1.7.10");
}

// Four ways for an installation to fail, all in one launcher directory. Each case uses a loader
// version of its own and so its own installation directory, which keeps the leftovers of one case
// from affecting the next.
TEST_F(ForgeGeneration, InstallerFailuresLeaveNoMarker) {
    struct Case {
        const char* mode;
        const char* version;
    };
    // 47.0.1's installer is not on the server.
    for (const Case& c : {Case{"fail", "47.2.0"}, Case{"noprofile", "47.3.0"},
                          Case{"evil", "47.4.0"}, Case{"normal", "47.0.1"}}) {
        use(c.mode);
        // Created anew for each case, so the error count below covers this case alone.
        net_test::LogCapture logs(LOG_TARGET);
        auto r = generator(Loader::Forge, "1.20.1", c.version).generate(base());
        ASSERT_FALSE(r) << c.mode;
        const fs::path inst = base() / ".forge" / (std::string("1.20.1-") + c.version);
        EXPECT_FALSE(fs::exists(inst / "forge.lock")) << c.mode;
        const std::string mode = c.mode;
        if (mode == "fail") {
            // The caller gets just what the installer wrote to stderr; the exit status and both
            // output streams go to the log as one line.
            EXPECT_EQ(r.error().display(), "These libraries failed to download. Try again.\n");
            const auto errors = logs.texts(spdlog::level::err);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(
                errors[0],
                "Command failed: Output { status: exit status: 1, stdout: \"Downloading "
                "libraries\\n\", stderr: \"These libraries failed to download. Try again.\\n\" }");
            // The downloaded jar stays after a failed run. The missing marker is what tells a
            // later run that the installation is not finished.
            EXPECT_TRUE(fs::exists(inst / "forge-1.20.1-47.2.0-installer.jar"));
        } else if (mode == "noprofile") {
            const auto* e = r.error().get_if<ForgeError>();
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->kind, ForgeError::Kind::NoForgeProfiles);
            EXPECT_EQ(r.error().display(), "No forge profiles found");
        } else if (mode == "evil") {
            // The error must be the one for a bad path component, and nothing named evil may turn
            // up inside the launcher directory or beside it.
            EXPECT_NE(r.error().get_if<paths::InvalidPathComponent>(), nullptr)
                << r.error().debug();
            EXPECT_FALSE(fs::exists(tmp.path() / "evil"));
            EXPECT_FALSE(fs::exists(base() / "evil"));
        } else {
            ASSERT_NE(http::as_http_error(r.error()), nullptr);
            EXPECT_EQ(http::as_http_error(r.error())->status, 404);
            // The run stops at the download, before the profiles file is written for the
            // installer.
            EXPECT_FALSE(fs::exists(inst / "launcher_profiles.json"));
        }
    }
    // No loader version ever reached the launcher's versions directory.
    std::vector<std::string> stored;
    // The four runs share this directory, and each got far enough to need the game's own version,
    // so 1.20.1 is the one entry expected.
    for (const auto& e : fs::directory_iterator(base() / "versions"))
        stored.push_back(e.path().filename());
    EXPECT_EQ(stored, std::vector<std::string>{"1.20.1"});
}

// An installer is code that runs: one that its repository's digest does not vouch for
// is refused before it reaches the disk, and what an earlier run left stays.
TEST_F(ForgeGeneration, AnInstallerItsRepositoryDigestDoesNotVouchForIsNeverRun) {
    const fs::path inst = base() / ".forge" / "1.20.1-47.3.0";
    const fs::path jar = inst / "forge-1.20.1-47.3.0-installer.jar";
    const std::string url = server.url(
        "/net/minecraftforge/forge/1.20.1-47.3.0/"
        "forge-1.20.1-47.3.0-installer.jar");
    // Known text in place of an earlier jar: if a refused download were written before its digest
    // was checked, this text would be gone.
    write_file(jar, "left by an earlier run");
    const std::pair<const char*, std::string> refused[] = {
        {"wrong", "The installer at " + url +
                      " does not match the SHA-1 digest its repository serves beside it"},
        {"missing", "The repository serves no SHA-1 digest beside the installer at " + url},
    };
    // Neither refusal may leave a trace of a run: no installer log, no profiles file, no marker.
    // Both use the same directory, so the planted jar has to survive the two of them.
    for (const auto& [d, text] : refused) {
        SCOPED_TRACE(d);
        serve_digest(d);
        auto r = generator(Loader::Forge, "1.20.1", "47.3.0").generate(base());
        ASSERT_FALSE(r);
        // Searched for as a part, since the displayed error may carry more text around it.
        EXPECT_NE(r.error().display().find(text), std::string::npos) << r.error().display();
        EXPECT_EQ(read_file(jar), "left by an earlier run");
        EXPECT_FALSE(fs::exists(inst / "installer-runs.log"));
        EXPECT_FALSE(fs::exists(inst / "launcher_profiles.json"));
        EXPECT_FALSE(fs::exists(inst / "forge.lock"));
    }
    EXPECT_FALSE(fs::exists(base() / "versions" / "1.20.1-forge-47.3.0"));

    // A digest file that names its jar after the digest vouches as well.
    serve_digest("named");
    auto r = generator(Loader::Forge, "1.20.1", "47.3.0").generate(base());
    ASSERT_TRUE(r) << r.error().debug();
    // Once the digest matches, the planted text is replaced by the served jar, so an old file
    // under the right name is not taken for a finished download.
    EXPECT_EQ(read_file(jar), test_support::forge_installers().jars.at("normal"));
    EXPECT_EQ(read_file(inst / "installer-runs.log"), "--installClient .\n");
    // One request for each of the three runs, "wrong", "missing" and "named": a refused digest is
    // not asked for again within a run.
    EXPECT_EQ(digests_fetched().size(), 3u);
}

// Covers the two ways to end an installer that never returns, the time limit first and then a stop
// request. They use different loader versions, so the second run starts in a fresh directory.
TEST_F(ForgeGeneration, AHangingInstallerIsKilledAtTheTimeLimitOrOnCancel) {
    use("hang");
    auto limited = generator(Loader::Forge, "1.20.1", "47.2.0");
    limited.installer.time_limit = std::chrono::seconds(3);
    auto timed_out = limited.generate(base());
    ASSERT_FALSE(timed_out);
    const auto* pe = timed_out.error().get_if<process::ProcessError>();
    ASSERT_NE(pe, nullptr) << timed_out.error().debug();
    EXPECT_EQ(pe->kind, process::ProcessError::Kind::TimedOut);
    const fs::path first = base() / ".forge" / "1.20.1-47.2.0";
    if (fs::exists(first / "installer.pid")) {
        EXPECT_TRUE(process_gone(first / "installer.pid"));
    }
    EXPECT_FALSE(fs::exists(first / "forge.lock"));

    // Cancelled once the installer is known to run.
    const fs::path second = base() / ".forge" / "1.20.1-47.3.0";
    std::stop_source stop;
    // Written by the worker and read after join(), which orders the two accesses, so no lock is
    // needed.
    std::optional<Result<generator::GeneratorResult>> cancelled;
    // No ASSERT may stand between here and join(): it would return from the test, and destroying a
    // thread that is still joinable ends the whole program.
    std::thread worker([&] {
        cancelled = generator(Loader::Forge, "1.20.1", "47.3.0").generate(base(), stop.get_token());
    });
    // Waits up to 1200 x 50 ms, one minute. If the pid file never appears the stop is requested
    // anyway, and the assertion on that file below reports it.
    for (int i = 0; i < 1200 && !fs::exists(second / "installer.pid"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
    worker.join();
    ASSERT_TRUE(cancelled && !*cancelled);
    EXPECT_TRUE(is_cancelled(cancelled->error())) << cancelled->error().debug();
    // Unlike the first half, the file is required here: without it the cancel would have come
    // before the installer ran and would prove nothing about killing it.
    ASSERT_TRUE(fs::exists(second / "installer.pid"));
    EXPECT_TRUE(process_gone(second / "installer.pid"));
    EXPECT_FALSE(fs::exists(second / "forge.lock"));
}

// Two threads start the same installation in the same directory. Both must succeed with equal
// metadata, while the installer itself runs once.
TEST_F(ForgeGeneration, TwoRunsForOneInstallationNeverOverlap) {
    std::optional<Result<generator::GeneratorResult>> a, b;
    std::thread ta([&] { a = generator(Loader::Forge, "1.20.1", "47.3.0").generate(base()); });
    std::thread tb([&] { b = generator(Loader::Forge, "1.20.1", "47.3.0").generate(base()); });
    ta.join();
    tb.join();
    ASSERT_TRUE(*a) << a->error().debug();
    ASSERT_TRUE(*b) << b->error().debug();
    // The second waited, found the marker and did not run the installer again.
    EXPECT_EQ(read_file(base() / ".forge" / "1.20.1-47.3.0" / "installer-runs.log"),
              "--installClient .\n");
    EXPECT_EQ((*a)->metadata, (*b)->metadata);
}

TEST_F(ForgeGeneration, LoaderVersionsAreChosenAndCheckedAgainstTheDocuments) {
    net_test::LogCapture logs(LOG_TARGET);
    // One lookup. With chosen set, the call must return that version. Without it, the call must
    // fail with reported as the version named in the error, and logged says whether an error line
    // is written too.
    struct Case {
        Loader loader;
        const char* game;
        std::optional<std::string> requested;
        std::optional<std::string> chosen;  // none: ForgeVersionNotFound
        std::string reported;
        bool logged;
    };
    // A requested 10.13.4.1614 is found under its repeated form, while 10.13.0.1150 is listed
    // plainly and returned as it is. An empty string counts as a request, not as "none given", so
    // it fails under its own name instead of selecting a default. With no request, the error names
    // what was looked for: "recommended" or "neoforge:latest".
    const Case cases[] = {
        {Loader::Forge, "1.20.1", std::nullopt, "47.3.0", "", false},
        {Loader::Forge, "1.20.1", "47.2.0", "47.2.0", "", false},
        {Loader::Forge, "1.7.10", "10.13.4.1614", "10.13.4.1614-1.7.10", "", false},
        {Loader::Forge, "1.7.10", "10.13.0.1150", "10.13.0.1150", "", false},
        // Only a latest promotion: no recommended build.
        {Loader::Forge, "1.21.1", std::nullopt, std::nullopt, "recommended", false},
        {Loader::Forge, "1.20.1", "99.0.0", std::nullopt, "99.0.0", true},
        {Loader::Forge, "1.20.1", "", std::nullopt, "", true},
        {Loader::NeoForge, "1.20.4", std::nullopt, "20.4.237", "", false},
        {Loader::NeoForge, "1.21", std::nullopt, "21.0.167", "", false},
        {Loader::NeoForge, "1.12.2", std::nullopt, std::nullopt, "neoforge:latest", false},
        {Loader::NeoForge, "1.20.4", "20.4.80-beta", "20.4.80-beta", "", false},
        {Loader::NeoForge, "1.20.1", "99.0.0", std::nullopt, "99.0.0", true},
    };
    for (const Case& c : cases) {
        // The capture lives for the whole table, so each case compares against the count before
        // its own call.
        const std::size_t errors_before = logs.texts(spdlog::level::err).size();
        auto r = get_forge_version(c.game, c.requested, c.loader, hosts);
        const std::string what = std::string(c.game) + " " + c.requested.value_or("(none)");
        if (c.chosen) {
            ASSERT_TRUE(r) << what << ": " << r.error().debug();
            EXPECT_EQ(*r, *c.chosen) << what;
            continue;
        }
        ASSERT_FALSE(r) << what;
        const auto* e = r.error().get_if<ForgeError>();
        ASSERT_NE(e, nullptr) << what;
        EXPECT_EQ(e->kind, ForgeError::Kind::ForgeVersionNotFound);
        EXPECT_EQ(e->version, c.reported);
        // The error text says "Forge" for both loaders; the log line checked below is the one that
        // tells them apart.
        EXPECT_EQ(r.error().display(),
                  fmt::format("Forge version {} not found for minecraft {}", c.reported, c.game));
        const auto errors = logs.texts(spdlog::level::err);
        // An unlisted version that was asked for is logged; a game that simply has no default
        // build is not.
        ASSERT_EQ(errors.size(), errors_before + (c.logged ? 1 : 0)) << what;
        if (c.logged) {
            EXPECT_EQ(errors.back(), fmt::format("{} version {} not found for minecraft {}",
                                                 c.loader == Loader::Forge ? "Forge" : "Neoforge",
                                                 c.reported, c.game));
        }
    }
    EXPECT_EQ(error_debug(ForgeError{ForgeError::Kind::ForgeVersionNotFound, "1", "1.20.1"}),
              "ForgeVersionNotFound(\"1\", \"1.20.1\")");

    // The promotions are needed even for a requested version.
    ForgeHosts down = hosts;
    down.forge_files = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    EXPECT_FALSE(get_forge_version("1.20.1", "47.2.0", Loader::Forge, down));
}

// The server lists a version that contains path steps, and the same string is requested, so it
// passes the lookup and has to be stopped by the path check. Unchecked,
// .neoforge/1.20.1-20.4.1/../../../x would climb out of the launcher directory to tmp/x, the path
// tested below.
TEST_F(ForgeGeneration, HostileVersionsFromTheDocumentsWriteNothing) {
    server.http().Get("/hostile/releases/net/neoforged/neoforge/maven-metadata.xml",
                      [](const httplib::Request&, httplib::Response& res) {
                          res.set_content(
                              "<metadata><versioning><versions><version>20.4.1/../../../x"
                              "</version></versions></versioning></metadata>",
                              "application/xml");
                      });
    auto g = generator(Loader::NeoForge, "1.20.1", "20.4.1/../../../x");
    g.hosts.neoforge_maven = server.url("/hostile");
    auto r = g.generate(base());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().get_if<paths::InvalidPathComponent>(), nullptr) << r.error().debug();
    // Not even the parent directory may exist, so the check has to come before any directory is
    // created.
    EXPECT_FALSE(fs::exists(base() / ".neoforge"));
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
    EXPECT_TRUE(installers_fetched().empty());
}

TEST(ForgeInstaller, InstallerLocations) {
    // One address ends in a slash and the other does not; both must give URLs with a single slash
    // at the joint.
    ForgeHosts hosts{.forge_files = "",
                     .forge_maven = "https://maven.example/",
                     .neoforge_maven = "https://neo.example"};
    auto forge = installer_location(Loader::Forge, "1.20.1", "47.2.0", hosts);
    ASSERT_TRUE(forge);
    EXPECT_EQ(forge->url,
              "https://maven.example/net/minecraftforge/forge/1.20.1-47.2.0/"
              "forge-1.20.1-47.2.0-installer.jar");
    EXPECT_EQ(forge->file_name, "forge-1.20.1-47.2.0-installer.jar");
    // A NeoForge path holds just the loader version, while a Forge path joins game and loader
    // version, as in 1.20.1-47.2.0.
    auto neo = installer_location(Loader::NeoForge, "1.21", "21.0.167", hosts);
    ASSERT_TRUE(neo);
    EXPECT_EQ(neo->url,
              "https://neo.example/releases/net/neoforged/neoforge/21.0.167/"
              "neoforge-21.0.167-installer.jar");
    for (const char* bad : {"../x", "1/2", ""})
        EXPECT_FALSE(installer_location(Loader::NeoForge, "1.21", bad, hosts)) << bad;
    // For Forge the game version is part of the file name too, so it goes through the same check
    // as the loader version.
    EXPECT_FALSE(installer_location(Loader::Forge, "1.20/../..", "1", hosts));
}

// Calls install_forge directly on a directory laid out by hand. The marker alone decides that the
// installation is finished; the version id is then read from launcher_profiles.json.
TEST(ForgeInstaller, AFinishedInstallationIsOnlyReadAgain) {
    test_support::TempDir dir;
    const fs::path inst = dir.path() / "inst";
    write_file(inst / "forge.lock", "");
    write_file(inst / "launcher_profiles.json",
               R"({"profiles": {"forge": {"lastVersionId": "1.20.1-forge-47.3.0"}}})");
    const auto before = fs::last_write_time(inst / "forge.lock");
    version::version_metadata::VersionMetadata vanilla;
    vanilla.id = "1.20.1";
    // All hosts and the Java download point at a port where nothing listens, so any attempt to
    // fetch something would make the call fail.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
    ForgeHosts hosts{.forge_files = nowhere, .forge_maven = nowhere, .neoforge_maven = nowhere};
    InstallerOptions options;
    options.java_search = {};
    options.java_download.api_base = nowhere;
    net_test::LogCapture logs(LOG_TARGET);
    auto id = install_forge(inst, dir.path() / "java", "47.3.0", progress::no_progress_bar(),
                            vanilla, Loader::Forge, hosts, options);
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_EQ(*id, "1.20.1-forge-47.3.0");
    EXPECT_EQ(fs::last_write_time(inst / "forge.lock"), before);
    EXPECT_EQ(read_file(inst / "forge.lock"), "");
    // The whole list is compared, so a "Getting java" line, for one, would fail the test: a
    // finished installation needs no runtime.
    EXPECT_EQ(logs.texts(spdlog::level::info),
              std::vector<std::string>{"Forge 47.3.0 already present, skipping installation"});

    // A broken profiles file names the record it expected.
    write_file(inst / "launcher_profiles.json", R"({"profiles": {"forge": {"name": "x"}}})");
    auto broken = install_forge(inst, dir.path() / "java", "47.3.0", progress::no_progress_bar(),
                                vanilla, Loader::Forge, hosts, options);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().debug().find("missing field `lastVersionId`"), std::string::npos)
        << broken.error().debug();
    write_file(inst / "launcher_profiles.json", "[]");
    broken = install_forge(inst, dir.path() / "java", "47.3.0", progress::no_progress_bar(),
                           vanilla, Loader::Forge, hosts, options);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().debug().find("struct LauncherProfiles"), std::string::npos);
}

// An installer that trickles in slower than the downloader's minimum rate is a stall,
// not a download that may take all day; nothing reaches the disk.
TEST(ForgeInstallerDownload, TrickleBelowTheMinimumRateFails) {
    test_support::TempDir dir;
    // Set by the test and read on a server thread, hence atomic. It is declared before the server
    // so that it outlives the handler that refers to it.
    std::atomic<bool> stopping{false};
    FakeServer server;
    server.http().Get("/forge-installer.jar", [&](const httplib::Request&, httplib::Response& res) {
        // 64 bytes every 100 ms: above the client's default floor, below the test's.
        res.set_content_provider(1u << 20, "application/java-archive",
                                 [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     // Returning false ends the response, so the server is not
                                     // kept busy with the rest of the body.
                                     if (stopping) return false;
                                     return sink.write(std::string(64, 'j').data(), 64);
                                 });
    });
    server.start();
    const fs::path jar = dir.path() / "forge-installer.jar";
    std::stop_source stop;
    // Run on another thread so that the wait below can have an end. The future waits for its task
    // when destroyed, so the download has to be finished or stopped before the test returns.
    auto pending = std::async(std::launch::async, [&] {
        return download_forge_installer(
            server.url("/forge-installer.jar"), jar, stop.get_token(),
            http::LowSpeedLimit{.bytes_per_second = 1000, .time = std::chrono::seconds(1)});
    });
    // The limit ends it within seconds; the margin is for slow machines.
    const bool ended = pending.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    // If the limit did not work, a stop request ends the download, so that get() returns and the
    // test fails instead of hanging.
    if (!ended) stop.request_stop();
    auto r = pending.get();
    // Set before the first ASSERT, because a failed one returns at once and the provider must be
    // told to stop on that path too.
    stopping = true;
    ASSERT_TRUE(ended) << "the download went on at a trickle";
    ASSERT_FALSE(r);
    const auto* e = r.error().get_if<http::HttpError>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_TRUE(e->is_timeout()) << r.error().debug();
    EXPECT_FALSE(fs::exists(jar));
}
