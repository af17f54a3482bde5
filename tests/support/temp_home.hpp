// A fresh HOME (and XDG/TMPDIR) for one test, so nothing touches the real user's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

// Creates a unique directory that is removed with everything in it on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Points HOME, XDG_DATA_HOME and TMPDIR into a temporary directory for the test's
// lifetime and puts the old values back afterwards. The session bus is hidden too
// (DBUS_SESSION_BUS_ADDRESS unset, XDG_RUNTIME_DIR in the temporary directory), so no
// test reaches the user's keyring.
class TempHome : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& home() const { return dir_->path(); }
    // Where the launcher's data directory lands on Linux under this HOME.
    std::filesystem::path data_dir() const { return home() / ".local" / "share" / "vorn_hub"; }
    std::filesystem::path tmp_dir() const { return home() / "tmp"; }
    std::filesystem::path runtime_dir() const { return home() / "run"; }

  private:
    std::optional<TempDir> dir_;
    std::optional<std::string> old_home_, old_xdg_, old_tmp_, old_bus_, old_runtime_;
};

// Reads a whole file; fails the test when it cannot.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);
// The lines of a file, each without its newline; a last line without one is left out, and a
// missing file has none.
std::vector<std::string> file_lines(const std::filesystem::path& p);

}  // namespace test_support
