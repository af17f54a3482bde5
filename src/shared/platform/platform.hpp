// What differs between macOS and the Linux machines we build on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.hpp"

namespace shared::platform {

// macOS: ~/Library/Application Support; Linux: $XDG_DATA_HOME or ~/.local/share.
// None when no home directory can be found.
std::optional<std::filesystem::path> user_data_dir();

// The system's temporary directory ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

// Total physical memory in KiB, when the system tells.
std::optional<std::uint64_t> total_memory_kib();

// The running executable's absolute path with links resolved
// (macOS: _NSGetExecutablePath, then realpath; Linux: /proc/self/exe).
[[nodiscard]] Result<std::filesystem::path> current_exe();

// The process's command line, argv[0] first.
std::vector<std::string> command_line();

// Logical CPUs, at least 1.
unsigned logical_cpus();

// The proxies the system asks HTTP clients to use.
struct ProxySettings {
    std::string http;      // for http:// URLs: "host:port" or a proxy URL; empty: direct
    std::string https;     // for https:// URLs
    std::string no_proxy;  // hosts, domains and addresses that go direct, comma-separated; "*": all
};

// Linux: the environment (http_proxy, https_proxy, all_proxy as the fallback of both, no_proxy;
// lower case first, then upper case). macOS: the same variables where set, else the system's
// network settings (System Configuration).
ProxySettings system_proxy();

// True for an absolute http or https URL (scheme compared without case) that holds
// no white space or control character.
bool is_web_url(std::string_view url);

// Told, from a thread of its own, when the opener that was started ends without
// success (xdg-open finds no application, has no display, ...).
using OpenerFailed = std::function<void(Error)>;

// Hands an http(s) URL to the system's opener (macOS `open`, elsewhere `xdg-open`)
// as one argv element, never through a shell. Anything else is refused unopened.
[[nodiscard]] Status open_url(std::string_view url, OpenerFailed failed = {});

// Opens an existing folder or file with its default application (macOS `open`,
// elsewhere `xdg-open`), handed over as one absolute path in one argv element, never
// through a shell: an absolute path can pass for neither an option nor a URL.
[[nodiscard]] Status open_path(const std::filesystem::path& path, OpenerFailed failed = {});

}  // namespace shared::platform
