/*
 * Gives each test its own directory tree and environment. SetUp saves the old variables, creates
 * the directories and then redirects the variables; TearDown restores them and removes the tree.
 * The file helpers report problems as test failures. The environment belongs to the whole process,
 * so tests sharing one process must not overlap.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace test_support {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `made` points
    // into `tmpl`.
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload is used because a destructor must not throw; a failed removal is
    // ignored.
    std::filesystem::remove_all(path_, ec);
}

namespace {
std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable stays distinct from one set to an empty text, so put() can restore either
    // state.
    return v ? std::optional<std::string>(v) : std::nullopt;
}
void put(const char* name, const std::optional<std::string>& v) {
    if (v)
        ::setenv(name, v->c_str(), 1);
    else
        ::unsetenv(name);
}
}  // namespace

void TempHome::SetUp() {
    old_home_ = get("HOME");
    old_xdg_ = get("XDG_DATA_HOME");
    old_tmp_ = get("TMPDIR");
    old_bus_ = get("DBUS_SESSION_BUS_ADDRESS");
    old_runtime_ = get("XDG_RUNTIME_DIR");
    // Must come before TMPDIR is changed, since the directory is created under the system's
    // current temporary path.
    dir_.emplace();
    std::filesystem::create_directories(tmp_dir());
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
    ::setenv("HOME", home().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("TMPDIR", tmp_dir().c_str(), 1);
}

void TempHome::TearDown() {
    put("HOME", old_home_);
    put("XDG_DATA_HOME", old_xdg_);
    put("TMPDIR", old_tmp_);
    put("DBUS_SESSION_BUS_ADDRESS", old_bus_);
    put("XDG_RUNTIME_DIR", old_runtime_);
    dir_.reset();
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << p;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return out;
    std::string line;
    // A line is added only when its newline is met: "a\nb" gives just "a".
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

void write_file(const std::filesystem::path& p, std::string_view content) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << p;
}

}  // namespace test_support
