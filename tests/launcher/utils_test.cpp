/*
 * Checks how the launcher turns a heap setting into a size in megabytes and where it puts its data
 * and temporary directories. The heap tests are tables: a setting and the machine's memory in KiB
 * go in, and text such as 8192M comes out. The directory tests run in a temporary home and look at
 * the real directories that the calls create there.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/config/build_config.hpp"
#include "launcher/config/directories.hpp"
#include "launcher/heap_size.hpp"
#include "support/temp_home.hpp"

using launcher::utils::format_xmx_with;

TEST(FormatXmx, OnSixteenGibMachine) {
    // 16777216 KiB is 16384M, the cap that 64G and 20000 are cut to. Settings that cannot be read,
    // or are zero, give 4096M. 18014398509481984 is 2^54, so times 1024 it would wrap to 0 in 64
    // bits.
    const std::uint64_t kib = 16777216;
    struct Case {
        std::optional<std::string_view> in;
        const char* out;
    } cases[] = {
        {std::nullopt, "4096M"},
        {"", "4096M"},
        {"8G", "8192M"},
        {"8g", "8192M"},
        {"2048m", "2048M"},
        {"2048M", "2048M"},
        {"3000", "3000M"},
        {"+512M", "512M"},
        {"8GG", "8192M"},
        {"G", "4096M"},
        {"-1G", "4096M"},
        {"4.5G", "4096M"},
        {" 8G", "4096M"},
        {"8 G", "4096M"},
        {"1T", "4096M"},
        {"64G", "16384M"},
        {"20000", "16384M"},
        {"8GB", "4096M"},
        {"+", "4096M"},
        {"++1", "4096M"},
        // Checked arithmetic: nothing wraps around into a small heap.
        {"18014398509481984G", "4096M"},
        {"99999999999999999999", "4096M"},
        {"0", "4096M"},
        {"0G", "4096M"},
        {"+0M", "4096M"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_xmx_with(c.in, kib), c.out) << (c.in ? *c.in : "<none>");
}

TEST(FormatXmx, MemoryUnknownOrSmall) {
    EXPECT_EQ(format_xmx_with("64G", std::nullopt), "65536M");
    // 3146751 KiB is just under 3073M and rounds down to 3072M, which then caps the 4096M default.
    EXPECT_EQ(format_xmx_with(std::nullopt, 3 * 1024 * 1024 + 1023), "3072M");
}

TEST(BuildConfig, LowerLauncherName) {
    EXPECT_EQ(launcher::config::build_config::get_lower_launcher_name(), "vorn_hub");
}

class DirsTest : public test_support::TempHome {};

TEST_F(DirsTest, DataAndTempDirsAreCreatedAndStable) {
    auto d = *launcher::utils::get_data_dir();
    EXPECT_EQ(d, data_dir());
    EXPECT_TRUE(std::filesystem::is_directory(d));
    EXPECT_EQ(launcher::utils::get_data_dir(), d);
    auto t = *launcher::utils::get_temp_dir();
    EXPECT_EQ(t, tmp_dir() / "vorn_hub");
    EXPECT_TRUE(std::filesystem::is_directory(t));
    EXPECT_EQ(launcher::utils::get_temp_dir(), t);
}

// A vorn_hub directory that is not ours in the shared temporary directory is never
// used: the temporary directory moves into the data directory.
TEST_F(DirsTest, ATemporaryDirectoryPlantedByOthersIsNotUsed) {
    namespace fs = std::filesystem;
    const fs::path planted = tmp_dir() / "vorn_hub";
    fs::create_directories(planted);
    // The mode is set by chmod because the umask would take bits away from a mode given at
    // creation.
    ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
    auto t = launcher::utils::get_temp_dir();
    ASSERT_TRUE(t) << t.error().chain();
    EXPECT_EQ(*t, data_dir() / "temp");
    struct stat st {};
    // lstat does not follow a link, so the mode is that of the entry itself.
    ASSERT_EQ(::lstat(t->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(planted));
}

TEST_F(DirsTest, XdgDataHomeIsHonoured) {
    ::setenv("XDG_DATA_HOME", (home() / "xdg").c_str(), 1);
    EXPECT_EQ(launcher::utils::get_data_dir(), home() / "xdg" / "vorn_hub");
    ::unsetenv("XDG_DATA_HOME");
}
