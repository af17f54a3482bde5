#include "shared/platform/platform.hpp"

#include <string>

#include <cstdlib>
#include <string_view>
#include <thread>

#include <pwd.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#else
#include <sys/sysinfo.h>
#endif

#include "shared/process.hpp"

namespace shared::platform {

namespace {
std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
#if defined(__APPLE__)
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / "Library" / "Application Support";
#else
    // XDG: only an absolute path counts.
    if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') return x;
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
#endif
}

std::filesystem::path temp_dir() {
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
    return "/tmp";
}

std::optional<std::uint64_t> total_memory_kib() {
#if defined(__APPLE__)
    std::uint64_t bytes = 0;
    size_t len = sizeof(bytes);
    if (sysctlbyname("hw.memsize", &bytes, &len, nullptr, 0) != 0) return std::nullopt;
    return bytes / 1024;
#else
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit / 1024;
#endif
}

unsigned logical_cpus() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

bool is_web_url(std::string_view url) {
    auto lower_starts = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    if (!lower_starts("http://") && !lower_starts("https://")) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

Status open_url(std::string_view url) {
    if (!is_web_url(url)) return fail("Refused to open a link that is not an http(s) URL");
#if defined(__APPLE__)
    std::optional<std::filesystem::path> opener = "/usr/bin/open";
#else
    std::optional<std::filesystem::path> opener = process::find_executable("xdg-open");
#endif
    if (!opener) return fail("No program to open links with was found");
    process::Command command;
    command.program = *opener;
    command.args = {std::string(url)};
    auto child = process::Child::spawn(command);
    if (!child) return fail(std::move(child).error());
    // `open` returns at once, but a plain xdg-open may run the browser in the
    // foreground: a thread of its own reaps it whenever it ends.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return Status{};
}

}  // namespace shared::platform
