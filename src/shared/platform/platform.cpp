/*
 * Asks the operating system about the process's surroundings (directories, memory, processors, its
 * own path and arguments) and hands links and files to the desktop's opener, with macOS or Linux
 * calls chosen at compile time. The queries keep no state here and read the system anew on each
 * call. Both open functions check their input first and then meet in one helper, which spawns the
 * opener and leaves a detached thread to wait for it. So a problem found before or during the
 * spawn comes back as the return value, while a later one reaches only the callback.
 */
#include "shared/platform/platform.hpp"
#include "shared/base/target.hpp"

#include <climits>
#include <string>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include <pwd.h>
#include <unistd.h>
#if VORN_TARGET_MACOS
#include <crt_externs.h>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#else
#include <sys/sysinfo.h>
#endif

#include "shared/base/process.hpp"

namespace shared::platform {

namespace {
// An empty HOME counts as unset, and the user database is asked next. The returned path is a copy,
// which matters because getpwuid hands out storage that a later call may overwrite.
std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return pw->pw_dir;
    return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
#if VORN_TARGET_MACOS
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
#if VORN_TARGET_MACOS
    std::uint64_t bytes = 0;
    // The call reads this as the room in the buffer and writes back the size it used, so it must
    // be set beforehand.
    size_t len = sizeof(bytes);
    if (sysctlbyname("hw.memsize", &bytes, &len, nullptr, 0) != 0) return std::nullopt;
    return bytes / 1024;
#else
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return std::nullopt;
    // totalram counts blocks of mem_unit bytes, not bytes. Widening before the multiplication
    // keeps the product from overflowing where unsigned long has 32 bits: 4194304 blocks of 4096
    // bytes give 16777216 KiB.
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit / 1024;
#endif
}

unsigned logical_cpus() {
    // The standard library may answer 0 when the count is unknown, which would leave callers that
    // size a pool by it without threads.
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
    // Unsigned, because bytes from 0x80 up would be negative in a signed char and fail the test as
    // if they were control characters; as it is, UTF-8 text passes.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

namespace {

// Starts the system's opener with `target` as its one argument.
Status start_opener(std::string target, std::string_view what, OpenerFailed failed) {
#if VORN_TARGET_MACOS
    std::optional<std::filesystem::path> opener = "/usr/bin/open";
#else
    std::optional<std::filesystem::path> opener = process::find_executable("xdg-open");
#endif
    if (!opener) return fail("No program to open {} with was found", what);
    process::Command command;
    command.program = *opener;
    command.args = {std::move(target)};
    auto child = process::Child::spawn(command);
    if (!child) return fail(std::move(child).error());
    // `open` returns at once, but a plain xdg-open may run the browser in the
    // foreground: a thread of its own reaps it whenever it ends.
    std::thread([c = std::move(*child), failed = std::move(failed),
                 program = opener->string()]() mutable {
        // The wait comes before the look at the callback, so the child is reaped even when nobody
        // asked to hear of failures.
        auto ended = c.wait();
        if (!failed) return;
        if (!ended)
            failed(std::move(ended).error());
        else if (!ended->success())
            failed(ended->code() ? Error::format("{} ended with status {}", program, *ended->code())
                                 : Error::format("{} was ended by signal {}", program,
                                                 ended->signal().value_or(0)));
    }).detach();
    return Status{};
}

}  // namespace

Status open_url(std::string_view url, OpenerFailed failed) {
    if (!is_web_url(url)) return fail("Refused to open a link that is not an http(s) URL");
    return start_opener(std::string(url), "links", std::move(failed));
}

Status open_path(const std::filesystem::path& path, OpenerFailed failed) {
    // A NUL byte would end the argument early when it is passed as a C string, and the opener
    // would get a different, shorter path.
    if (path.empty() || path.native().find('\0') != std::string::npos)
        return fail("Refused to open an empty or malformed path");
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return fail(io_error(ec, "Failed to open " + path.string()));
    // A missing file gives false with ec clear, so the error code is made by hand; when the lookup
    // itself fails, ec holds the cause and is reported instead.
    if (!std::filesystem::exists(absolute, ec))
        return fail(io_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory))
                        .context("Failed to open " + absolute.string()));
    return start_opener(absolute.string(), "files", std::move(failed));
}

Result<std::filesystem::path> current_exe() {
#if VORN_TARGET_MACOS
    std::uint32_t size = 0;
    // With no room offered, this call only stores the needed buffer size in size, which the second
    // call then relies on.
    _NSGetExecutablePath(nullptr, &size);
    std::string raw(size, '\0');
    if (_NSGetExecutablePath(raw.data(), &size) != 0)
        return fail("Failed to get current executable path");
    char resolved[PATH_MAX];
    if (::realpath(raw.c_str(), resolved) == nullptr)
        return fail(io_error(errno_code(errno), "Failed to resolve current executable path"));
    return std::filesystem::path(resolved);
#else
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(io_error(ec, "Failed to get current executable path"));
    return p;
#endif
}

std::vector<std::string> command_line() {
#if VORN_TARGET_MACOS
    std::vector<std::string> out;
    int argc = *_NSGetArgc();
    char** argv = *_NSGetArgv();
    for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
#else
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    // Read to the end of the stream rather than by file size, since files under /proc report a
    // size of 0.
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept,
    // and the final NUL adds none because start then equals the size.
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        out.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return out;
#endif
}

}  // namespace shared::platform
