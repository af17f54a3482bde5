// The executable's start-up, run as a child process.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <string>

#include "support/temp_home.hpp"

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs the launcher with HOME in a temporary directory; standard error is kept apart.
Outcome run(const std::string& home, const std::string& args, const std::string& err_file) {
    std::string cmd = "HOME='" + home + "' '" VORN_HUB_EXE "' " + args + " 2>'" + err_file + "'";
    Outcome r;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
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
