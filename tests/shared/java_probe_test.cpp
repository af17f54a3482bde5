/*
 * Checks how Java runtimes are probed, matched against a required version and searched for. The
 * runtimes are mostly shell scripts that print a version text to standard error; some also log
 * each probe to a file, so a test can see which candidates were run and in what order. Search
 * tests pass their own table of roots and, where PATH matters, set it for the whole process, which
 * keeps the machine's own runtimes out of the result. RealJavaOfThisMachine is the exception and
 * needs Java 17 installed.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "shared/java/java.hpp"
#include "support/fake_java.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace shared;
using namespace std::chrono_literals;
using java::JavaInstallation;
using test_support::read_file;
using test_support::write_fake_java;
using test_support::write_file;
using test_support::write_script;

namespace {

// PATH set to one directory for a test's lifetime.
class ScopedPath {
  public:
    explicit ScopedPath(const fs::path& dir) {
        // Copied, because the pointer from getenv may not outlive the setenv below. If PATH was
        // unset, old_ stays empty and the destructor unsets it again instead of leaving an empty
        // value.
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~ScopedPath() {
        if (old_)
            ::setenv("PATH", old_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }

  private:
    std::optional<std::string> old_;
};

using test_support::file_lines;

// Whether a process still runs (a zombie has ended).
bool running(pid_t pid) {
    // The entry is gone once a process has ended and been reaped, so a failed read counts as not
    // running.
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // pid (comm) state ...: comm may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    // The state letter follows the parenthesis and one space: in "42 (a) b) S 1" the last
    // parenthesis closes the name, and two places on is S.
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

TEST(JavaProbe, VersionTexts) {
    // No version and an empty version are different results: a line with "" gives an empty string,
    // while text without a quoted part gives nullopt.
    struct Case {
        std::string output;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {test_support::java_version_text("17.0.2"), "17.0.2"},
        {"java version \"1.8.0_292\"\nJava(TM) SE Runtime Environment (build 1.8.0_292-b10)\n",
         "1.8.0_292"},
        {"openjdk version \"21.0.1\" 2023-10-17 LTS\r\nOpenJDK \"x\"\r\n", "21.0.1"},
        // From the first quote to the last one of the same line.
        {"a \"first\" and \"second\" end\nnext \"third\"\n", "first\" and \"second"},
        {"empty \"\" here\n", ""},
        // A line with one quote is passed over for the next that has two.
        {"Picked up \"JAVA_TOOL_OPTIONS\nopenjdk version \"11.0.2\"\n", "11.0.2"},
        {"lonely \" quote\nversion 17 without quotes\n", std::nullopt},
        {"no quotes at all", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(java::parse_version(c.output), c.version) << c.output;
}

TEST(JavaProbe, VersionMatchesRequiredPrefix) {
    struct Case {
        const char* version;
        const char* required;
        bool match;
    };
    // The required version is compared as plain text with the start of the version, or with what
    // follows a leading "1.": 8 fits 1.8.0_292 that way, but not 18.0.1, where no dot follows the
    // 1. It needn't be a whole number, so 2 fits 21.0.1.
    const Case cases[] = {
        {"1.8.0_292", "8", true}, {"1.8.0_292", "17", false}, {"17.0.2", "17", true},
        {"21.0.1", "2", true},    {"17.0.2", "1", true},      {"16.0.2", "17", false},
        {"", "8", false},         {"18.0.1", "8", false},     {"1.17", "17", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(java::does_match(JavaInstallation{"/j", c.version}, c.required), c.match)
            << c.version << " for " << c.required;
}

TEST(JavaProbe, FakeRuntimes) {
    test_support::TempDir tmp;
    const fs::path d = tmp.path();
    write_fake_java(d / "good", "17.0.9");
    write_script(d / "fails", "echo 'openjdk version \"1.8.0_292\"' >&2; exit 1");
    // A good version text on the wrong stream: only standard error is read.
    write_script(d / "stdout_only", "echo 'openjdk version \"17.0.2\"'");
    write_script(d / "silent", "exit 0");
    // The script would answer if it were run, so the missing execute permission alone rules it
    // out.
    write_file(d / "not_executable", "#!/bin/sh\necho 'version \"17\"' >&2\n");
    fs::create_directories(d / "a_dir");
    struct Case {
        fs::path path;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {d / "good", "17.0.9"},
        {d / "fails", "1.8.0_292"},  // the exit status does not matter
        {d / "stdout_only", std::nullopt},
        {d / "silent", std::nullopt},
        {d / "not_executable", std::nullopt},
        {d / "a_dir", std::nullopt},
        {d / "missing", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = java::get_installation(c.path);
        // Turns the result into an optional version, so failed and successful probes are compared
        // in one line.
        EXPECT_EQ(got ? std::optional(got->version) : std::nullopt, c.version) << c.path;
        if (got) {
            EXPECT_EQ(got->path, c.path);
        }
    }
    EXPECT_TRUE(java::check_java(d / "good", "17"));
    EXPECT_FALSE(java::check_java(d / "good", "21"));
    EXPECT_FALSE(java::check_java(d / "stdout_only", "17"));
}

TEST(JavaProbe, HangingRuntimeIsKilledAtTheLimit) {
    test_support::TempDir tmp;
    // The shell waits on a child of its own, which holds the pipes too.
    write_script(tmp.path() / "hangs", "echo 'openjdk version \"17\"' >&2; /bin/sleep 600");
    const auto started = std::chrono::steady_clock::now();
    // The version was printed before the hang, yet a runtime that doesn't end within the limit
    // gives no result.
    EXPECT_FALSE(java::get_installation(tmp.path() / "hangs", {300ms, {}}).has_value());
    // Half of the 600 seconds the child sleeps: wide enough for a slow machine, but too short for
    // a probe that waits until the child lets go of the pipes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300s);

    std::stop_source stop;
    // Requested before the probe starts, so a stop that is already there must count too.
    stop.request_stop();
    EXPECT_FALSE(
        java::get_installation(tmp.path() / "hangs", {java::PROBE_TIME_LIMIT, stop.get_token()})
            .has_value());
}

TEST(JavaProbe, TimeLimitEndsWhatTheRuntimeStarted) {
    test_support::TempDir tmp;
    // The script writes its own process id here, then that of the sleep it put in the background.
    const fs::path pids = tmp.path() / "pids";
    // A grandchild that outlives the shell, started before the shell hangs.
    write_script(tmp.path() / "spawns",
                 "/bin/sleep 600 </dev/null >/dev/null 2>&1 & echo $$ $! > '" + pids.string() +
                     "'; /bin/sleep 600");
    // Longer than in the test above, because the shell must get to write its ids before it is
    // killed.
    EXPECT_FALSE(java::get_installation(tmp.path() / "spawns", {3s, {}}).has_value());
    ASSERT_TRUE(fs::exists(pids)) << "the runtime never started";
    std::istringstream in(read_file(pids));
    pid_t shell = 0, grandchild = 0;
    ASSERT_TRUE(in >> shell >> grandchild);
    // A kill takes effect when the process is next scheduled: a wide margin.
    for (int i = 0; i < 3000 && running(grandchild); ++i) std::this_thread::sleep_for(20ms);
    const bool left = running(grandchild);
    // Cleans up after a failure, so the sleep doesn't run on for its ten minutes.
    if (left) ::kill(grandchild, SIGKILL);
    EXPECT_FALSE(left) << "the runtime's child still runs";
    EXPECT_FALSE(running(shell));
}

TEST(JavaProbe, BareNamesAreLookedUpAlongPath) {
    test_support::TempDir tmp;
    write_fake_java(tmp.path() / "bin" / "java", "11.0.2");
    // A file of that name in the working directory is not what a bare name means.
    write_fake_java(fs::current_path() / "java_probe_cwd_decoy", "99");
    ScopedPath path(tmp.path() / "bin");
    auto got = java::get_installation("java");
    ASSERT_TRUE(got.has_value());
    // The result holds the full path that was found, not the bare name asked for.
    EXPECT_EQ(got->path, tmp.path() / "bin" / "java");
    EXPECT_EQ(got->version, "11.0.2");
    EXPECT_FALSE(java::get_installation("java_probe_cwd_decoy").has_value());
    fs::remove(fs::current_path() / "java_probe_cwd_decoy");
}

TEST(JavaProbe, RealJavaOfThisMachine) {
    auto got = java::get_installation("java");
    ASSERT_TRUE(got.has_value()) << "a JDK is installed on the build machine";
    EXPECT_TRUE(java::does_match(*got, "17")) << got->version;
    // The path from the lookup has to work as a probe target by itself.
    EXPECT_TRUE(java::check_java(got->path, "17"));
}

TEST(JavaProbe, BinPathPrefersTheBundleLayout) {
    test_support::TempDir tmp;
    // An empty file is enough: the layout is chosen by what exists, and nothing is run.
    write_file(tmp.path() / "bundle" / "Contents" / "Home" / "bin" / "java", "");
    EXPECT_EQ(java::java_bin_path(tmp.path() / "bundle"),
              tmp.path() / "bundle" / "Contents" / "Home" / "bin" / "java");
    // Nothing exists here, so the plain layout is the fallback and the path given back need not
    // exist.
    EXPECT_EQ(java::java_bin_path(tmp.path() / "plain"), tmp.path() / "plain" / "bin" / "java");
}

// Gives each search test a private tree with an empty PATH directory and an empty Java directory.
// The roots aren't created here, so a search also has to cope with roots that don't exist.
class JavaSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(path_dir());
        fs::create_directories(java_dir());
    }
    fs::path roots(int i) const { return tmp.path() / ("root" + std::to_string(i)); }
    fs::path path_dir() const { return tmp.path() / "pathbin"; }
    fs::path java_dir() const { return tmp.path() / "launcher" / "java"; }
    // Fakes created with this path add a line to it at each probe.
    fs::path log() const { return tmp.path() / "probes.log"; }
    // The table of the system's places, with our roots in their stead.
    std::vector<java::SearchRoot> table() const {
        // Each row is a root, the path from an entry down to its runtime, and the prefix an
        // entry's name must have. In roots 3 and 4 openjdk@17 therefore counts, and a directory
        // called other does not.
        return {{roots(1), "Contents/Home", ""},
                {roots(2), "Contents/Home", ""},
                {roots(3), "", "openjdk"},
                {roots(4), "", "openjdk"}};
    }
    test_support::TempDir tmp;
};

TEST_F(JavaSearch, FindsEntriesOfEachRootByItsRules) {
    write_fake_java(roots(1) / "zulu-17.jdk" / "Contents/Home/bin/java", "17.0.2", log());
    write_file(roots(1) / "stray-file", "not a runtime");
    // A bundle without a runtime inside; like the stray file above, it has to be passed over
    // without ending the search.
    fs::create_directories(roots(1) / "empty.jdk" / "Contents");
    write_fake_java(tmp.path() / "cellar" / "openjdk" / "bin" / "java", "21.0.1", log());
    fs::create_directories(roots(3));
    // An entry that is a link to a directory counts like a real one.
    fs::create_directory_symlink(tmp.path() / "cellar" / "openjdk", roots(3) / "openjdk");
    write_fake_java(roots(3) / "openjdk@17" / "bin" / "java", "17.0.8", log());
    write_fake_java(roots(3) / "other" / "bin" / "java", "17.0.0", log());

    auto found = java::find_java_installations(table());
    std::vector<std::string> versions;
    for (const auto& f : found) versions.push_back(f.version);
    ASSERT_EQ(versions.size(), 3u);
    EXPECT_EQ(versions[0], "17.0.2");  // root 1 before root 3
    // Entries within one root come in no fixed order, so these two are compared as a set.
    EXPECT_EQ(std::set<std::string>(versions.begin() + 1, versions.end()),
              (std::set<std::string>{"21.0.1", "17.0.8"}));
    // Missing from the result isn't proof enough; the log shows that it was never run either.
    for (const auto& probed : file_lines(log())) EXPECT_EQ(probed.find("other"), std::string::npos);
}

TEST_F(JavaSearch, OrderIsInstallPlacesThenPathThenOwnRuntime) {
    // Candidates are added from the last place to the first, and each new one that fits must win
    // over those already there.
    ScopedPath path(path_dir());
    write_fake_java(java_dir() / "17" / "bin" / "java", "17.0.1", log());
    write_fake_java(java_dir() / "21" / "bin" / "java", "21.0.1", log());
    auto own = java::get_java("17", java_dir(), {}, table());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->path, java_dir() / "17" / "bin" / "java");
    // The directory of another version is not looked at.
    EXPECT_EQ(file_lines(log()), (std::vector<std::string>{(java_dir() / "17/bin/java").string()}));

    write_fake_java(path_dir() / "java", "17.0.5", log());
    auto on_path = java::get_java("17", java_dir(), {}, table());
    ASSERT_TRUE(on_path.has_value());
    EXPECT_EQ(on_path->path, path_dir() / "java");

    // Root 2 comes before root 4 but holds 16.0.2, which doesn't fit 17, so the choice falls on
    // root 4.
    write_fake_java(roots(2) / "a.jdk" / "Contents/Home/bin/java", "16.0.2", log());
    write_fake_java(roots(4) / "openjdk" / "bin" / "java", "17.0.7", log());
    // Drops the probes of the two earlier searches, so the log holds only those of the next one.
    fs::remove(log());
    auto placed = java::get_java("17", java_dir(), {}, table());
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed->path, roots(4) / "openjdk" / "bin" / "java");
    // Every candidate is probed once, in order, before the first fit is picked.
    EXPECT_EQ(file_lines(log()),
              (std::vector<std::string>{(roots(2) / "a.jdk/Contents/Home/bin/java").string(),
                                        (roots(4) / "openjdk/bin/java").string(),
                                        (path_dir() / "java").string(),
                                        (java_dir() / "17/bin/java").string()}));
}

TEST_F(JavaSearch, NothingFits) {
    ScopedPath path(path_dir());
    EXPECT_FALSE(java::get_java("17", java_dir(), {}, table()).has_value());
    write_fake_java(path_dir() / "java", "1.8.0_292");
    EXPECT_FALSE(java::get_java("17", java_dir(), {}, table()).has_value());
    // The same runtime is found for 8, so the refusal just above was about the version and not
    // about the lookup.
    EXPECT_TRUE(java::get_java("8", java_dir(), {}, table()).has_value());
    // A required version that is no plain name never reaches outside the Java directory.
    write_fake_java(tmp.path() / "launcher" / "bin" / "java", "..");
    // Joined to the Java directory without a check, ".." would lead to launcher/bin/java, where
    // the fake even reports ".." as its version and would match.
    EXPECT_FALSE(java::get_java("..", java_dir(), {}, table()).has_value());
}
