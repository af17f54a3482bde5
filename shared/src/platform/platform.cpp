#include "shared/platform/platform.hpp"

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

}  // namespace shared::platform
