// The executable's start-up, run as a child process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "launcher/run_lock.hpp"
#include "support/temp_home.hpp"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs the launcher with HOME in a temporary directory; standard error is kept apart.
// `env` goes before the command (`env -u DISPLAY`, so a start that gets past the
// configuration ends at the window).
Outcome run(const std::string& home, const std::string& args, const std::string& err_file,
            const std::string& env = "") {
    std::string cmd =
        "HOME='" + home + "' " + env + " '" VORN_HUB_EXE "' " + args + " 2>'" + err_file + "'";
    Outcome r;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Every file under `dir` but the log and its directory, with its content.
std::map<std::string, std::string> files_but_the_log(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = e.path().lexically_relative(dir).string();
        if (name == "logs" || name == "logs/launcher.log") continue;
        out[name] = e.is_regular_file() ? test_support::read_file(e.path()) : "(directory)";
    }
    return out;
}

}  // namespace

class CliTest : public test_support::TempHome {};

TEST_F(CliTest, HelpPrintsDescriptionAfterLogIsCreated) {
    Outcome r = run(home().string(), "--help", (home() / "err").string());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Generates instances based on a specification file"), std::string::npos);
    EXPECT_NE(r.out.find("Launch the game in the last used configuration"), std::string::npos);
    EXPECT_NE(r.out.find("-l,--launch"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "logs" / "launcher.log"));
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "config.json"));
}

TEST_F(CliTest, UnknownOptionIsAnErrorWithStatusTwo) {
    const auto err = home() / "err";
    Outcome r = run(home().string(), "--bogus", err.string());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(test_support::read_file(err).find("--bogus"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "logs" / "launcher.log"));

    EXPECT_EQ(run(home().string(), "extra-positional", err.string()).status, 2);
}

TEST_F(CliTest, UnreadableConfigEndsStartUpWithStatusOne) {
    std::filesystem::create_directories(data_dir() / "config.json");
    const auto err = home() / "err";
    Outcome r = run(home().string(), "", err.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(test_support::read_file(err).find("Failed to read config file"), std::string::npos);
}

TEST_F(CliTest, ASecondLauncherChangesNothingAndSaysWhy) {
    // A config.json that lacks keys is backed up by a start that reads it.
    test_support::write_file(data_dir() / "config.json", R"({"lang": "Russian"})");
    test_support::write_file(data_dir() / "auth_data.json", "{}");
    std::optional<shared::Result<shared::files::FileLock>> other_run(
        launcher::utils::lock_run(data_dir()));
    ASSERT_TRUE(*other_run);
    const auto before = files_but_the_log(data_dir());
    const auto err = home() / "err";
    const std::string no_display = "env -u DISPLAY -u WAYLAND_DISPLAY";

    for (const char* args : {"", "--launch"}) {
        SCOPED_TRACE(args);
        Outcome r = run(home().string(), args, err.string(), no_display);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(test_support::read_file(err), "Vorn Hub is already running\n");
        EXPECT_EQ(files_but_the_log(data_dir()), before);
    }
    const std::string log = test_support::read_file(data_dir() / "logs" / "launcher.log");
    EXPECT_NE(log.find("ERROR - Vorn Hub is already running\n"), std::string::npos) << log;
    // Printing the help needs no lock.
    EXPECT_EQ(run(home().string(), "--help", err.string()).status, 0);

    // Once the other run has ended, a start goes on to read the configuration.
    other_run.reset();
    Outcome r = run(home().string(), "", err.string(), no_display);
    EXPECT_NE(r.status, 0) << "no display to open the window on";
    EXPECT_EQ(test_support::read_file(err).find("already running"), std::string::npos)
        << test_support::read_file(err);
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "config.json.bak"));
}
