/*
 * Tests how a Java runtime is found and downloaded, using fake java programs in a temporary home
 * and a local HTTP server in place of the package service. The fixture points PATH at an empty
 * directory and the search table at the temporary home, so a Java installed on the machine does
 * not affect the results. The search tests learn from a probe log which fakes were run. The
 * download test makes four calls in a row that share one log capture, so its later record counts
 * include the earlier ones.
 */
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/app/java_state.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_java.hpp"
#include "support/fake_server.hpp"
#include "support/net_test_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using launcher::app::java_state::JavaStatus;
using launcher::lang::LangMessage;
using test_support::read_file;
using test_support::write_fake_java;
namespace java_state = launcher::app::java_state;

namespace {

// Keeps the kind of each message in order of arrival and ignores lengths, steps and units. The
// mutex lets messages be set on one thread and read on another.
class MessageBar final : public shared::progress::ProgressBar<LangMessage> {
  public:
    void set_message(LangMessage m) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(m.kind());
    }
    void set_length(std::uint64_t) override {}
    void inc(std::uint64_t) override {}
    void finish() override {}
    void set_unit(shared::progress::ProgressUnit) override {}
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<LangMessage::Kind> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    std::mutex mutex_;
    std::vector<LangMessage::Kind> messages_;
};

// Only text ended by a newline counts as a line: "a\nb" gives just "a". A missing file gives an
// empty list, which here means that no fake was run.
std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(p, ec)) return out;
    std::string line;
    for (char c : read_file(p)) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

class JavaStateTest : public test_support::TempHome {
  protected:
    void SetUp() override {
        // Comes first because home() is used just below.
        TempHome::SetUp();
        // Copied into a string, since the setenv below may invalidate the pointer from getenv.
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        // No java along PATH but the ones a test puts there.
        fs::create_directories(home() / "pathbin");
        ::setenv("PATH", (home() / "pathbin").c_str(), 1);
    }
    void TearDown() override {
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        TempHome::TearDown();
    }
    fs::path java_dir() const { return home() / "launcher" / "java"; }
    fs::path log() const { return home() / "probes.log"; }
    // One search root in the macOS bundle layout: the JDK a.jdk is found at
    // jvms/a.jdk/Contents/Home/bin/java.
    std::vector<shared::java::SearchRoot> table() const {
        return {{home() / "jvms", "Contents/Home", ""}};
    }

  private:
    std::optional<std::string> old_path_;
};

}  // namespace

TEST_F(JavaStateTest, StoredPathThatFitsIsKeptWithoutSearching) {
    write_fake_java(home() / "picked" / "java", "17.0.3", log());
    // Fits "17" as well, so it would be a valid result if a search took place.
    write_fake_java(home() / "jvms" / "a.jdk" / "Contents/Home/bin/java", "17.0.9", log());
    // Given as the user picked it, with a "." in it: kept exactly so.
    const std::string stored = (home() / "picked" / "." / "java").string();
    auto r = java_state::check_java("17", java_dir(), stored, {}, table());
    EXPECT_EQ(r.java_path, stored);
    // One entry shows that the JDK under jvms was never run. Its spelling, with the "." kept,
    // shows that the path was not normalised before the probe.
    EXPECT_EQ(lines(log()), (std::vector<std::string>{stored}));
}

TEST_F(JavaStateTest, StoredPathThatNoLongerFitsLeadsToTheSearch) {
    // 11.0.2 does not satisfy the request for "17", so the stored path has to lose to 17.0.9 from
    // the table.
    write_fake_java(home() / "picked" / "java", "11.0.2", log());
    write_fake_java(home() / "jvms" / "a.jdk" / "Contents/Home/bin/java", "17.0.9", log());
    auto r = java_state::check_java("17", java_dir(), (home() / "picked" / "java").string(), {},
                                    table());
    EXPECT_EQ(r.java_path, (home() / "jvms" / "a.jdk" / "Contents/Home/bin/java").string());

    // Nothing here is a Java 21, so the search comes back empty both for a stored path that does
    // not exist and for no stored path.
    auto gone =
        java_state::check_java("21", java_dir(), (home() / "missing").string(), {}, table());
    EXPECT_FALSE(gone.java_path.has_value());
    auto none = java_state::check_java("21", java_dir(), std::nullopt, {}, table());
    EXPECT_FALSE(none.java_path.has_value());
}

TEST_F(JavaStateTest, DownloadStatuses) {
    test_support::FakeServer server;
    const std::string top = "zulu21.30.15-ca-jre21.0.1-macosx_x64";
    // The packed java is a shell script that prints its version text to stderr, where the real one
    // writes it. Mode 0755 lets it be run after unpacking.
    test_support::write_archive(
        home() / "rt.tar.gz", shared::archive::Format::TarGz,
        {test_support::ArchiveItem::file(
            top + "/bin/java",
            "#!/bin/sh\nprintf '%s' '" + test_support::java_version_text("21.0.1") + "' >&2\n",
            0755)});
    server.serve("/zulu/" + top + ".tar.gz", read_file(home() / "rt.tar.gz"));
    // Offers a package only for version 21 as tar.gz. Any other query gets a successful reply with
    // an empty list, so asking for "8" fails for lack of a package and not through an HTTP error.
    server.http().Get(
        "/metadata/v1/zulu/packages/", [&](const httplib::Request& req, httplib::Response& res) {
            const bool tar = req.get_param_value("archive_type") == "tar.gz";
            const bool known = req.get_param_value("java_version") == "21";
            res.set_content(tar && known ? fmt::format(R"([{{"download_url":"{}"}}])",
                                                       server.url("/zulu/" + top + ".tar.gz"))
                                         : "[]",
                            "application/json");
        });
    server.start();
    net_test::LogCapture capture("launcher::app::java_state");
    const shared::java::DownloadOptions options{server.url(), shared::java::PROBE_TIME_LIMIT};

    auto bar = std::make_shared<MessageBar>();
    auto ok = java_state::download_java("21", java_dir(), bar, {}, options);
    EXPECT_EQ(ok.status, JavaStatus::Installed);
    ASSERT_TRUE(ok.java_installation.has_value());
    // The archive's top directory is gone from the path: the runtime sits in a directory named
    // after the requested version, "21", not after the full 21.0.1.
    EXPECT_EQ(ok.java_installation->path, java_dir() / "21" / "bin" / "java");
    EXPECT_EQ(ok.java_installation->version, "21.0.1");
    EXPECT_EQ(bar->messages(),
              (std::vector<LangMessage::Kind>{LangMessage::Kind::DownloadingJava}));
    EXPECT_TRUE(capture.records().empty());

    auto missing = java_state::download_java("8", java_dir(), bar, {}, options);
    EXPECT_EQ(missing.status, JavaStatus::DownloadError);
    EXPECT_FALSE(missing.java_installation.has_value());
    // Exactly one error, because the successful download before it logged nothing.
    const auto errors = capture.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Error downloading Java:\n")) << errors[0];
    EXPECT_NE(errors[0].find("NoJavaVersionsAvailable"), std::string::npos) << errors[0];

    // Nothing listens on this port, so the connection itself fails. That must be told apart from a
    // server that answers without a package, hence NoConnection and not DownloadError.
    const shared::java::DownloadOptions dead{
        fmt::format("http://127.0.0.1:{}", test_support::closed_port()),
        shared::java::PROBE_TIME_LIMIT};
    auto offline = java_state::download_java("21", java_dir(), bar, {}, dead);
    EXPECT_EQ(offline.status, JavaStatus::NoConnection);
    // Still the one record left by the failed "8" download.
    EXPECT_EQ(capture.records().size(), 1u) << "no connection is not logged";

    std::stop_source stop;
    // Requested before the call, with options that point to the working server, so the stop alone
    // accounts for NotInstalled.
    stop.request_stop();
    auto stopped = java_state::download_java("21", java_dir(), bar, stop.get_token(), options);
    EXPECT_EQ(stopped.status, JavaStatus::NotInstalled);
    EXPECT_EQ(capture.records().size(), 1u) << "a stop is not logged";
    server.stop();
}
