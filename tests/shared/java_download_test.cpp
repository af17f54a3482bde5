/*
 * Drives java::download_java from start to end against a fake package service on loopback: the
 * client asks for a tar.gz list, then for a zip list if the first is empty, fetches the archive
 * named there, unpacks it, probes it and puts it at java/17. The fixture's maps hold what the
 * server answers, and tests fill them before a download. Many failure tests install an older
 * runtime first and check that it still works afterwards and that no temporary file stays behind.
 * The runtimes are shell scripts, so no real Java is needed.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/adaptive_download/errors.hpp"
#include "shared/archive.hpp"
#include "shared/base/json.hpp"
#include "shared/files/hashing.hpp"
#include "shared/http/http.hpp"
#include "shared/java/java.hpp"
#include "shared/runtime/runtime.hpp"
#include "shared/utils/connect_error.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_java.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace std::chrono_literals;
using java::JavaDownloadError;
using test_support::ArchiveItem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Serves both as the one top directory inside the archives and as the stem of their file names in
// URLs.
constexpr const char* TOP = "zulu17.46.19-ca-jre17.0.9-macosx_x64";
const std::string LIST_PATH = "/metadata/v1/zulu/packages/";

// Prints to standard error because the probe reads the version from there. The text sits in single
// quotes in the script, so it may hold double quotes but no single ones.
std::string java_script(const std::string& version) {
    return "#!/bin/sh\nprintf '%s' '" + test_support::java_version_text(version) + "' >&2\n";
}

// A runtime archive in the layout of the service's: one top directory.
std::string runtime_archive(const fs::path& scratch, archive::Format f, const std::string& version,
                            std::vector<ArchiveItem> extra = {}) {
    std::vector<ArchiveItem> items = {
        ArchiveItem::dir(std::string(TOP) + "/"),
        ArchiveItem::file(std::string(TOP) + "/bin/java", java_script(version), 0755),
        ArchiveItem::file(std::string(TOP) + "/lib/modules", std::string(50000, 'm')),
    };
    // Extra entries come after a complete, working runtime, so when such an archive is refused the
    // extra entry is the cause.
    items.insert(items.end(), extra.begin(), extra.end());
    // The archive passes through a file in scratch, which is removed again so that tests comparing
    // the contents of the home directory don't see it.
    const fs::path out = scratch / "built.archive";
    test_support::write_archive(out, f, items);
    std::string bytes = read_file(out);
    fs::remove(out);
    return bytes;
}

// The text in more is raw JSON placed right after the "latest" field, so it has to begin with a
// comma, as in ,"size":10. The second package names a different host: a download that took it
// instead of the first would not reach the fake server.
std::string package_list(const std::string& url, const std::string& more = "") {
    return fmt::format(
        R"([{{"package_uuid":"u1","name":"{}","java_version":[17,0,9],)"
        R"("download_url":"{}","latest":true{}}},{{"download_url":"http://x/y.tar.gz"}}])",
        TOP, url, more);
}

// False for an error of another type as well as for another value of this type.
bool is_download_error(const Error& e, JavaDownloadError want) {
    const auto* got = e.get_if<JavaDownloadError>();
    return got && *got == want;
}

class JavaDownload : public test_support::TempHome {
  protected:
    void SetUp() override {
        TempHome::SetUp();
        // An archive type that no test has offered gets an empty list, which is also what sends
        // the client on from tar.gz to zip.
        server.http().Get(LIST_PATH, [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // Keeps the raw query, so tests compare order and encoding too. Without a question
            // mark, npos + 1 wraps to 0 and the whole target is kept.
            queries.push_back(req.target.substr(req.target.find('?') + 1));
            auto it = lists.find(req.get_param_value("archive_type"));
            res.set_content(it == lists.end() ? "[]" : it->second, "application/json");
        });
        server.http().Get("/zulu/(.*)", [this](const httplib::Request& req,
                                               httplib::Response& res) {
            std::string body;
            {
                // The lock covers only the lookup and the copy. hold_archive may block for a long
                // time, and a second download must still get its list meanwhile.
                std::lock_guard lock(mutex);
                auto it = files.find(req.matches[1]);
                if (it == files.end()) {
                    // Sent with an HTML body, as a real error page would be, so a client that
                    // ignored the status would take the page for the archive.
                    res.status = 404;
                    res.set_content("<html>not found</html>", "text/html");
                    return;
                }
                body = it->second;
            }
            // Runs on a server thread before any byte of the archive is sent, which lets a test
            // act while the download is waiting. A name that isn't hosted never gets this far.
            if (hold_archive) hold_archive();
            if (!chunked) {
                res.set_content(body, "application/octet-stream");
                return;
            }
            // Sent without a length.
            res.set_chunked_content_provider(
                "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
                    // Called again and again with the offset reached so far. A body of 10000 bytes
                    // goes out as 4096, 4096 and 1808, and the call at offset 10000 ends it. The
                    // body is captured by value because the handler has returned by then.
                    if (offset < body.size())
                        sink.write(body.data() + offset,
                                   std::min<std::size_t>(4096, body.size() - offset));
                    else
                        sink.done();
                    return true;
                });
        });
        server.start();
    }
    void TearDown() override {
        // Stopped before the base class tears down the home, so no handler is running while the
        // fixture is taken apart.
        server.stop();
        TempHome::TearDown();
    }

    fs::path java_dir() const { return home() / "launcher" / "java"; }
    std::string archive_url(const std::string& name) const { return server.url("/zulu/" + name); }
    java::DownloadOptions options() const { return {server.url(), java::PROBE_TIME_LIMIT}; }
    // Replaces an earlier list of the same type, so a test can change the answer between two
    // downloads.
    void offer(const std::string& type, const std::string& list) {
        std::lock_guard lock(mutex);
        lists[type] = list;
    }
    void host(const std::string& name, std::string bytes) {
        std::lock_guard lock(mutex);
        files[name] = std::move(bytes);
    }
    // Serves a good tar.gz runtime of `version`; gives its size.
    std::size_t offer_tar(const std::string& version, const std::string& more = "") {
        // The size given back is that of the packed archive, which is what the progress counter
        // should reach.
        std::string bytes = runtime_archive(home(), archive::Format::TarGz, version);
        const std::size_t size = bytes.size();
        host(std::string(TOP) + ".tar.gz", std::move(bytes));
        offer("tar.gz", package_list(archive_url(std::string(TOP) + ".tar.gz"), more));
        return size;
    }
    // An earlier runtime at java/17, with a file that tells it apart.
    void install_old_runtime() {
        // 17.0.1 also fits a request for 17 but differs from the 17.0.9 that tests serve, so the
        // version shows which runtime is in place.
        test_support::write_fake_java(java_dir() / "17" / "bin" / "java", "17.0.1");
        write_file(java_dir() / "17" / "old-marker", "old");
    }
    void expect_old_runtime_intact() {
        EXPECT_EQ(read_file(java_dir() / "17" / "old-marker"), "old");
        // The files being there isn't enough: the old runtime must still run and answer as 17.
        EXPECT_TRUE(java::check_java(java_dir() / "17" / "bin" / "java", "17"));
    }
    // Nothing but the runtimes and the lock files is left in the Java directory,
    // and no archive in the download area.
    void expect_no_leftovers(const std::set<std::string>& runtimes) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(java_dir()))
            names.insert(e.path().filename().string());
        std::set<std::string> expected = runtimes;
        // The lock file stays after a download, failed or not. This helper therefore fits only
        // after a download that got as far as taking the lock.
        expected.insert(".17.lock");
        EXPECT_EQ(names, expected);
        auto temp = java::get_temp_dir();
        // A fatal assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(temp.has_value());
        EXPECT_TRUE(fs::is_empty(*temp));
    }
    // Asks for 17 every time, so the result belongs at java/17 and the lock is .17.lock.
    Result<java::JavaInstallation> download(std::stop_token stop = {}) {
        return java::download_java("17", java_dir(), progress, stop, options());
    }

    test_support::FakeServer server;
    std::mutex mutex;
    std::map<std::string, std::string> lists;
    std::map<std::string, std::string> files;
    // Filled by server threads under the mutex. Tests read it without the lock, once the download
    // has returned and no request is open.
    std::vector<std::string> queries;
    // Empty means no hook. It is read without the mutex, so it has to be set before the download
    // starts.
    std::function<void()> hold_archive;
    // Atomic because the test thread sets it and server threads read it.
    std::atomic<bool> chunked{false};
    std::shared_ptr<net_test::CountingProgress> progress =
        std::make_shared<net_test::CountingProgress>();
};

}  // namespace

TEST(JavaDownloadParams, QueryInItsOrder) {
    // The other tests compare the server's queries with this same function, so only this one pins
    // the actual text.
    EXPECT_EQ(java::get_java_download_params("17", "tar.gz"),
              "java_version=17&os=macos&arch=x64&archive_type=tar.gz&java_package_type=jre&"
              "javafx_bundled=false&latest=true&release_status=ga");
}

TEST(JavaDownloadErrors, Texts) {
    const std::pair<JavaDownloadError, const char*> cases[] = {
        {JavaDownloadError::UnsupportedArchitecture, "Unsupported architecture"},
        {JavaDownloadError::UnsupportedOS, "Unsupported operating system"},
        {JavaDownloadError::NoJavaVersionsAvailable, "No Java versions available"},
        {JavaDownloadError::InvalidDownloadedJava, "Invalid downloaded Java"},
        {JavaDownloadError::NoVersionsArray, "No versions array"},
        {JavaDownloadError::NoDownloadURL, "No download URL"},
        {JavaDownloadError::NoFileNameInURL, "No file name in URL"},
        {JavaDownloadError::NoFileExtensionInURL, "No file extension in URL"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(Error(e).display(), text);
    // The debug form is the name of the enumerator, not the sentence shown by display().
    EXPECT_EQ(java::error_debug(JavaDownloadError::NoDownloadURL), "NoDownloadURL");
}

TEST_F(JavaDownload, TarGzIsUnpackedCheckedAndPutInPlace) {
    const std::size_t size = offer_tar("17.0.9");
    install_old_runtime();
    auto r = download();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->path, java_dir() / "17" / "bin" / "java");
    EXPECT_EQ(r->version, "17.0.9");
    // The old directory is replaced as a whole; unpacking over it would have left this file.
    EXPECT_FALSE(fs::exists(java_dir() / "17" / "old-marker"));
    EXPECT_EQ(fs::file_size(java_dir() / "17" / "lib" / "modules"), 50000u);
    // One query only: the zip list isn't asked for once the tar.gz list has a package.
    EXPECT_EQ(queries, (std::vector<std::string>{java::get_java_download_params("17", "tar.gz")}));
    EXPECT_EQ(progress->length, size);
    EXPECT_EQ(progress->position, size);
    EXPECT_EQ(progress->finishes, 1u);
    expect_no_leftovers({"17"});
}

// Another user made the shared download directory first: the archive is never put
// where they could swap it, but beside the runtimes.
TEST_F(JavaDownload, ADownloadDirectoryPlantedByAnotherUserIsNotUsed) {
    const fs::path planted = tmp_dir() / "temp_java_download";
    fs::create_directories(planted);
    // Set apart from the creation, where the umask would have cut the mode down. The directory
    // still belongs to the test's own user, so it is the world-writable mode that get_temp_dir
    // turns down here.
    ASSERT_EQ(::chmod(planted.c_str(), 01777), 0);
    EXPECT_FALSE(java::get_temp_dir().has_value());
    offer_tar("17.0.9");
    std::atomic<bool> archive_beside_runtimes{false};
    // The temporary file is gone once the download ends, so its place can be seen only while the
    // archive request is open.
    hold_archive = [&] {
        for (const auto& e : fs::directory_iterator(java_dir()))
            if (e.path().filename().string().starts_with("java_download."))
                archive_beside_runtimes = true;
    };
    auto r = download();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_TRUE(archive_beside_runtimes);
    EXPECT_TRUE(fs::is_empty(planted));
    // expect_no_leftovers can't be used here, because it needs get_temp_dir to succeed.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(java_dir()))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"17", ".17.lock"}));
}

TEST_F(JavaDownload, ZipWhenNoTarGzIsListed) {
    offer("tar.gz", "[]");
    host(std::string(TOP) + ".zip", runtime_archive(home(), archive::Format::Zip, "17.0.9"));
    offer("zip", package_list(archive_url(std::string(TOP) + ".zip")));
    auto r = download();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    EXPECT_EQ(r->version, "17.0.9");
    EXPECT_EQ(queries, (std::vector<std::string>{java::get_java_download_params("17", "tar.gz"),
                                                 java::get_java_download_params("17", "zip")}));
    expect_no_leftovers({"17"});
}

TEST_F(JavaDownload, ListsThatGiveNoPackage) {
    struct Case {
        const char* what;
        std::string tar_list;
        std::string zip_list;
        JavaDownloadError error;
        // Number of list requests. It is 2 only when the tar.gz list is a valid empty array; a
        // list of the wrong shape or with an unusable URL ends the download at once, without a try
        // for zip.
        std::size_t queries;
    };
    const std::string url = archive_url(std::string(TOP) + ".tar.gz");
    // The extension has to be that of the type asked for, so a .zip in the tar.gz list is refused.
    // A URL ending in a slash has no file name, while .tar.gz alone has nothing before the
    // extension and counts as lacking one.
    const Case cases[] = {
        {"both empty", "[]", "[]", JavaDownloadError::NoJavaVersionsAvailable, 2},
        {"an object", R"({"message":"rate limited"})", "[]", JavaDownloadError::NoVersionsArray, 1},
        {"no url", R"([{"name":"x"}])", "[]", JavaDownloadError::NoDownloadURL, 1},
        {"url not text", R"([{"download_url":17}])", "[]", JavaDownloadError::NoDownloadURL, 1},
        {"element not an object", R"(["x"])", "[]", JavaDownloadError::NoDownloadURL, 1},
        {"wrong extension", package_list(archive_url(std::string(TOP) + ".zip")), "[]",
         JavaDownloadError::NoFileExtensionInURL, 1},
        {"no file name", package_list(server.url("/zulu/")), "[]",
         JavaDownloadError::NoFileNameInURL, 1},
        {"extension alone", package_list(server.url("/zulu/.tar.gz")), "[]",
         JavaDownloadError::NoFileExtensionInURL, 1},
    };
    host(std::string(TOP) + ".tar.gz", runtime_archive(home(), archive::Format::TarGz, "17.0.9"));
    install_old_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case counts its own requests; none is open between two downloads.
        queries.clear();
        offer("tar.gz", c.tar_list);
        offer("zip", c.zip_list);
        auto r = download();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(is_download_error(r.error(), c.error)) << r.error().debug();
        EXPECT_EQ(queries.size(), c.queries);
        expect_old_runtime_intact();
    }
    // The archive was never fetched: the name was refused first.
    EXPECT_EQ(server.requests("/zulu/" + std::string(TOP) + ".tar.gz"), 0u);
}

TEST_F(JavaDownload, BrokenListIsAJsonError) {
    // The text breaks off where the value should follow. Text that can't be parsed gives a
    // JsonError, whereas valid JSON of the wrong shape gives a JavaDownloadError.
    offer("tar.gz", "[{\"download_url\": ");
    auto r = download();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().get_if<json::JsonError>(), nullptr) << r.error().debug();
}

TEST_F(JavaDownload, ErrorPageForTheArchiveLeavesTheOldRuntime) {
    // This name is never hosted but has a proper extension, so it passes the name check and fails
    // only in the transfer, with the 404.
    offer("tar.gz", package_list(archive_url("gone.tar.gz")));
    install_old_runtime();
    auto r = download();
    ASSERT_FALSE(r.has_value());
    const auto* http = http::as_http_error(r.error());
    ASSERT_NE(http, nullptr) << r.error().debug();
    EXPECT_EQ(http->status, 404);
    expect_old_runtime_intact();
    expect_no_leftovers({"17"});
}

TEST_F(JavaDownload, HostileArchivesAreRefusedAndNothingLandsOutside) {
    const std::string top = std::string(TOP) + "/";
    const std::string outside = (home() / "launcher" / "escaped").string();
    // In the first case the path steps out of the top directory and then once more, out of the
    // directory being unpacked into. The link named up has a target inside the runtime; there the
    // trouble is the later entry that is written through it.
    const std::vector<std::pair<const char*, std::vector<ArchiveItem>>> cases = {
        {"traversal", {ArchiveItem::file(top + "../../escaped", "x")}},
        {"absolute", {ArchiveItem::file(outside, "x")}},
        {"outside link", {ArchiveItem::symlink(top + "out", home().string())}},
        {"write through a link",
         {ArchiveItem::symlink(top + "up", "lib"), ArchiveItem::file(top + "up/evil", "x")}},
        {"hard link out", {ArchiveItem::hardlink(top + "h", "../../../../etc/hostname")}},
    };
    install_old_runtime();
    // Makes sure the download directory exists before the first snapshot, or it would show up
    // later as a new path.
    ASSERT_TRUE(java::get_temp_dir().has_value());
    // Lists the paths under the home outside the Java directory, afresh at each call, so it gives
    // the state after a download as well as the one before.
    const auto before = [&] {
        std::set<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(home()))
            if (!e.path().string().starts_with(java_dir().string())) all.insert(e.path().string());
        return all;
    };
    const auto outside_java = before();
    for (const auto& [what, items] : cases) {
        SCOPED_TRACE(what);
        offer("tar.gz", package_list(archive_url(std::string(TOP) + ".tar.gz")));
        host(std::string(TOP) + ".tar.gz",
             runtime_archive(home(), archive::Format::TarGz, "17.0.9", items));
        auto r = download();
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().get_if<archive::ArchiveError>(), nullptr) << r.error().debug();
        expect_old_runtime_intact();
        expect_no_leftovers({"17"});
        EXPECT_EQ(before(), outside_java);
    }
}

TEST_F(JavaDownload, RuntimeThatDoesNotAnswerIsRefused) {
    // This runtime does answer, but with 11.0.20 where 17 is wanted. The archive itself is sound,
    // so the refusal comes from the probe after unpacking.
    offer_tar("11.0.20");
    install_old_runtime();
    auto r = download();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_download_error(r.error(), JavaDownloadError::InvalidDownloadedJava))
        << r.error().debug();
    expect_old_runtime_intact();
    expect_no_leftovers({"17"});
}

TEST_F(JavaDownload, ChecksumOfTheListIsVerified) {
    std::string bytes = runtime_archive(home(), archive::Format::TarGz, "17.0.9");
    const std::string good = files::hash_bytes(bytes, files::HashAlgo::sha256);
    host(std::string(TOP) + ".tar.gz", bytes);
    const std::string url = archive_url(std::string(TOP) + ".tar.gz");
    install_old_runtime();

    // 64 digits is the right length for a SHA-256 in hex, so the digest is refused for its value
    // and not for its shape.
    offer("tar.gz", package_list(url, R"(,"sha256_hash":")" + std::string(64, '0') + "\""));
    auto bad = download();
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().get_if<adaptive_download::HashMismatch>(), nullptr)
        << bad.error().debug();
    expect_old_runtime_intact();

    // The list may give the digest in capitals; the comparison must not depend on case. The same
    // archive now goes through, which also shows that the failed try left nothing in the way.
    std::string upper = good;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    offer("tar.gz", package_list(url, R"(,"sha256_hash":")" + upper + "\""));
    auto ok = download();
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    expect_no_leftovers({"17"});
}

// A size in the list caps the archive: longer or shorter bodies are refused, with
// or without an announced length, and the old runtime stays.
TEST_F(JavaDownload, SizeOfTheListIsEnforced) {
    const std::string bytes = runtime_archive(home(), archive::Format::TarGz, "17.0.9");
    host(std::string(TOP) + ".tar.gz", bytes);
    const std::string url = archive_url(std::string(TOP) + ".tar.gz");
    install_old_runtime();
    // With an announced length a wrong size can be noticed from the header; without one it shows
    // only by counting the bytes that arrive.
    for (bool without_length : {false, true}) {
        chunked = without_length;
        // One less than the real size makes the body a byte too long, one more makes it a byte
        // short, and 10 is passed almost at once.
        for (std::size_t wrong : {bytes.size() - 1, bytes.size() + 1, std::size_t{10}}) {
            SCOPED_TRACE(fmt::format("{} {}", without_length, wrong));
            offer("tar.gz", package_list(url, fmt::format(R"(,"size":{})", wrong)));
            auto bad = download();
            ASSERT_FALSE(bad.has_value());
            const auto* size = bad.error().get_if<adaptive_download::SizeMismatch>();
            ASSERT_NE(size, nullptr) << bad.error().debug();
            EXPECT_EQ(size->expected, wrong);
            expect_old_runtime_intact();
        }
    }
    // A size of another shape is no size.
    offer("tar.gz", package_list(url, R"(,"size":"12")"));
    // Read as a number, 12 would be a wrong size and the download would fail, so success shows
    // that text in this field is ignored. chunked is still true from the loop, so these last
    // downloads have no announced length either.
    ASSERT_TRUE(download().has_value());
    offer("tar.gz", package_list(url, fmt::format(R"(,"size":{})", bytes.size())));
    auto ok = download();
    ASSERT_TRUE(ok.has_value()) << ok.error().debug();
    expect_no_leftovers({"17"});
}

TEST_F(JavaDownload, NoConnectionIsAConnectError) {
    // Nothing listens on that port, so the failure comes from the first request, the one for the
    // list.
    auto r = java::download_java(
        "17", java_dir(), progress, {},
        {fmt::format("http://127.0.0.1:{}", test_support::closed_port()), java::PROBE_TIME_LIMIT});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(utils::is_connect_error(r.error())) << r.error().debug();
}

TEST_F(JavaDownload, VersionThatIsNoNumberIsRefused) {
    // The version goes into both the query and the path: "17&os=windows" would add a parameter of
    // its own, and "../17" would lead out of the Java directory.
    for (const char* v : {"", "..", "17&os=windows", "../17", "17 "}) {
        auto r = java::download_java(v, java_dir(), progress, {}, options());
        EXPECT_FALSE(r.has_value()) << v;
    }
    // Refused before any request was made.
    EXPECT_TRUE(queries.empty());
}

TEST_F(JavaDownload, StopDuringTheArchiveEndsTheDownload) {
    offer_tar("17.0.9");
    install_old_runtime();
    std::stop_source stop;
    std::atomic<bool> release{false};
    // Asks for the stop and then withholds the archive, so the download has to end without another
    // byte to wake it. The wait is capped at 6000 times 10 ms, one minute, so a failing test still
    // ends.
    hold_archive = [&] {
        stop.request_stop();
        for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(10ms);
    };
    auto r = download(stop.get_token());
    // Lets the waiting handler go, or stopping the server in TearDown would have to sit out the
    // rest of that minute.
    release = true;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is_cancelled(r.error())) << r.error().debug();
    expect_old_runtime_intact();
    expect_no_leftovers({"17"});
}

TEST_F(JavaDownload, TwoAtOnceDownloadOnceAndTheWaiterProbesAgain) {
    offer_tar("17.0.9");
    net_test::LogCapture log("shared::java");
    const std::string waiting = "Waiting for another download of Java 17 to end";
    // The first download holds its archive until the second waits for it.
    hold_archive = [&] {
        // Up to two minutes, after which the archive is sent anyway and the assertions below
        // report what went wrong.
        for (int i = 0; i < 12000 && log.count(spdlog::level::info, waiting) == 0; ++i)
            std::this_thread::sleep_for(10ms);
    };
    // Either of the two may get the lock first; the checks hold both ways round.
    auto first = std::async(std::launch::async, [&] { return download(); });
    auto second = std::async(std::launch::async, [&] {
        // A progress counter of its own, so the two downloads don't add to the same figures.
        return java::download_java("17", java_dir(), std::make_shared<net_test::CountingProgress>(),
                                   {}, options());
    });
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a.has_value()) << a.error().debug();
    ASSERT_TRUE(b.has_value()) << b.error().debug();
    EXPECT_EQ(*a, *b);
    // The one that waited finds the runtime the other has installed and doesn't fetch it again.
    EXPECT_EQ(server.requests("/zulu/" + std::string(TOP) + ".tar.gz"), 1u);
    // Waiting is logged once, not at every try for the lock.
    EXPECT_EQ(log.count(spdlog::level::info, waiting), 1u);
    expect_no_leftovers({"17"});
}

TEST_F(JavaDownload, ArchiveWithoutAnnouncedLengthCountsFromZero) {
    const std::size_t size = offer_tar("17.0.9");
    chunked = true;
    auto r = download();
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    // The length stays 0 because none is known, yet the position still counts every byte received.
    EXPECT_EQ(progress->length, 0u);
    EXPECT_EQ(progress->position, size);
    EXPECT_EQ(progress->finishes, 1u);
}

namespace {

// Runs `then` when the archive has arrived, after its bytes were hashed on the way in.
struct WhenFinished final : progress::ProgressCounter {
    explicit WhenFinished(std::function<void()> f) : then(std::move(f)) {}
    void set_length(std::uint64_t) override {}
    void inc(std::uint64_t) override {}
    void finish() override { then(); }
    std::function<void()> then;
};

}  // namespace

// An archive renamed over the downloaded one after its digest was taken is not what
// is unpacked: the runtime comes from the bytes that were checked.
TEST_F(JavaDownload, AnArchiveSwappedAfterItsCheckIsNotUnpacked) {
    const std::string bytes = runtime_archive(home(), archive::Format::TarGz, "17.0.9");
    host(std::string(TOP) + ".tar.gz", bytes);
    offer("tar.gz", package_list(archive_url(std::string(TOP) + ".tar.gz"),
                                 R"(,"sha256_hash":")" +
                                     files::hash_bytes(bytes, files::HashAlgo::sha256) + "\""));
    // Also a complete runtime that fits 17, so the probe would accept it. Only its version,
    // 17.0.1, and the extra file would give it away.
    const std::string swapped =
        runtime_archive(home(), archive::Format::TarGz, "17.0.1",
                        {ArchiveItem::file(std::string(TOP) + "/swapped", "not checked")});
    std::size_t swaps = 0;
    auto bar = std::make_shared<WhenFinished>([&] {
        const fs::path temp = *java::get_temp_dir();
        for (const auto& e : fs::directory_iterator(temp)) {
            if (!e.path().filename().string().starts_with("java_download.")) continue;
            write_file(home() / "swap.tar.gz", swapped);
            // The rename puts a new file at the path, while a descriptor opened earlier still
            // reads the old one. A download that opened the path again to unpack would get the
            // wrong bytes.
            fs::rename(home() / "swap.tar.gz", e.path());
            ++swaps;
        }
    });
    auto r = java::download_java("17", java_dir(), bar, {}, options());
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    // Proves that the swap took place; without it the test would also pass if no archive had been
    // found.
    EXPECT_EQ(swaps, 1u);
    EXPECT_EQ(r->version, "17.0.9");
    EXPECT_FALSE(fs::exists(java_dir() / "17" / "swapped"));
    expect_no_leftovers({"17"});
}
