// The system opener for links, folders and files, with a stand-in `xdg-open` on PATH
// that writes down the arguments of each start.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shared/platform/platform.hpp"
#include "support/fake_java.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_file;

namespace {

class SystemOpener : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin());
        fs::create_directories(records());
        // One file per start, made whole by the rename: "argc=N" then "arg=<value>" lines.
        test_support::write_script(
            bin() / "xdg-open",
            "out='" + records().string() +
                "'\n{ printf 'argc=%s\\n' \"$#\"; for a in \"$@\"; do printf 'arg=%s\\n' "
                "\"$a\"; done; } > \"$out/.tmp.$$\"\n/bin/mv \"$out/.tmp.$$\" \"$out/start.$$\"");
        // Only the stand-in, which needs nothing along PATH. PATH is set here alone, before
        // any opener of this test starts: the tests change the stand-in, never PATH.
        if (const char* old = std::getenv("PATH")) old_path_ = old;
        ::setenv("PATH", bin().c_str(), 1);
    }
    void TearDown() override {
        if (old_path_)
            ::setenv("PATH", old_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

    fs::path bin() const { return tmp_.path() / "bin"; }
    // Puts another opener in the stand-in's place (none with an empty body), by a rename,
    // so that a shell still reading the old one reads it to its end.
    void replace_opener(const std::string& body) {
        const fs::path next = bin() / ".xdg-open.next";
        if (body.empty()) {
            fs::remove(bin() / "xdg-open");
            return;
        }
        test_support::write_script(next, body);
        fs::rename(next, bin() / "xdg-open");
    }
    fs::path records() const { return tmp_.path() / "records"; }
    fs::path files() const { return tmp_.path() / "files"; }

    std::vector<fs::path> starts() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(records()))
            if (e.path().filename().string().starts_with("start.")) out.push_back(e.path());
        return out;
    }
    // The record of the one start the last call made; the opener runs on its own, so
    // this waits for it (with a margin no loaded machine reaches).
    std::string next_start() {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (starts().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        const auto found = starts();
        if (found.size() != 1) {
            ADD_FAILURE() << found.size() << " starts of the opener";
            for (const auto& p : found) fs::remove(p);
            return {};
        }
        std::string text = read_file(found[0]);
        fs::remove(found[0]);
        return text;
    }

  private:
    test_support::TempDir tmp_;
    std::optional<std::string> old_path_;
};

}  // namespace

TEST_F(SystemOpener, PathsReachTheOpenerAsOneAbsoluteArgument) {
    const std::vector<std::string> names = {
        "plain",
        "with spaces in it",
        "it's \"quoted\"; rm -rf x",
        "$(touch pwned) `id` & | > <",
        "-flag-like",
        "looks:like-a-url",
    };
    for (const auto& name : names) {
        const fs::path dir = files() / name;
        fs::create_directories(dir);
        test_support::write_file(dir / (name + ".txt"), "x");
        for (const fs::path& p : {dir, dir / (name + ".txt")}) {
            ASSERT_TRUE(shared::platform::open_path(p)) << p;
            EXPECT_EQ(next_start(), "argc=1\narg=" + p.string() + "\n") << p;
        }
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // A relative path is made absolute first, so "-flag-like" can never read as an option.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(files());
    const auto opened = shared::platform::open_path("-flag-like");
    fs::current_path(old_cwd);
    ASSERT_TRUE(opened);
    EXPECT_EQ(next_start(), "argc=1\narg=" + (files() / "-flag-like").string() + "\n");
}

TEST_F(SystemOpener, MissingPathsAndNonWebLinksAreRefusedUnopened) {
    EXPECT_FALSE(shared::platform::open_path(files() / "not there"));
    EXPECT_FALSE(shared::platform::open_path(""));
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "/etc/passwd",
                            "ftp://a.test/", "https://a.test/ x", "https://", "-https://a.test/"})
        EXPECT_FALSE(shared::platform::open_url(url)) << url;

    // A web link still goes through, whole.
    ASSERT_TRUE(shared::platform::open_url("https://a.test/p?q=1;x='y'&z=\"w\""));
    EXPECT_EQ(next_start(), "argc=1\narg=https://a.test/p?q=1;x='y'&z=\"w\"\n");
    // Only the accepted call started the opener.
    EXPECT_TRUE(starts().empty());
}

// An opener that is missing is an error at once; one that starts and then fails (no
// application, no display) is told through the callback when it ends; one that
// succeeds is not.
TEST_F(SystemOpener, AnOpenerThatFailsIsTold) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> told;
    const auto record = [&](shared::Error e) {
        std::lock_guard lock(m);
        told.push_back(e.display());
        cv.notify_all();
    };
    const auto wait_told = [&](std::size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, 120s, [&] { return told.size() >= n; });
    };
    fs::create_directories(files());
    ASSERT_TRUE(shared::platform::open_path(files(), record));
    EXPECT_FALSE(next_start().empty());

    replace_opener("exit 3");
    ASSERT_TRUE(shared::platform::open_path(files(), record));
    ASSERT_TRUE(wait_told(1));
    EXPECT_NE(told[0].find("ended with status 3"), std::string::npos) << told[0];
    ASSERT_TRUE(shared::platform::open_url("https://a.test/", record));
    ASSERT_TRUE(wait_told(2));

    replace_opener("");
    const auto missing = shared::platform::open_url("https://a.test/", record);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "No program to open links with was found");
    std::lock_guard lock(m);
    EXPECT_EQ(told.size(), 2u);  // the successful start told nothing
}
