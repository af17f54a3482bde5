// Self-update: the version check against the update server, the download of the
// new bundle, and the swap of the running bundle followed by a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/lang.hpp"
#include "shared/base/error.hpp"
#include "shared/base/files_tree.hpp"
#include "shared/build_constants.hpp"
#include "shared/progress.hpp"

namespace launcher::launcher::update {

namespace fs = std::filesystem;

struct UpdateError {
    enum class Kind { AutoUpdateUrlNotSet };
    Kind kind = Kind::AutoUpdateUrlNotSet;
};
std::string error_display(const UpdateError& e);
std::string error_debug(const UpdateError& e);

// Far above any real bundle; an announced length is never trusted beyond it.
inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 1ull << 30;

// The archive URL: `api_base` followed by "/launchers/macos/archive".
[[nodiscard]] shared::Result<std::string> update_url(
    std::string_view api_base = shared::build_constants::UPDATE_API_BASE);

// How long the whole update check may take.
inline constexpr std::chrono::milliseconds VERSION_CHECK_TIMEOUT{20000};

// The server's current build id, trimmed (invalid UTF-8 replaced). A longer answer
// than a build id could be, or one not complete within `timeout`, is an error.
[[nodiscard]] shared::Result<std::string> fetch_new_version(
    std::string_view api_base = shared::build_constants::UPDATE_API_BASE, std::stop_token stop = {},
    std::chrono::milliseconds timeout = VERSION_CHECK_TIMEOUT);

// The new bundle's tar.gz, held in memory; progress in bytes with the
// "DownloadingUpdate" message. More than `max_bytes` is an error.
[[nodiscard]] shared::Result<std::string> download_new_launcher(
    shared::progress::ProgressBar<lang::LangMessage>& progress,
    std::string_view api_base = shared::build_constants::UPDATE_API_BASE,
    std::uint64_t max_bytes = MAX_ARCHIVE_BYTES, std::stop_token stop = {});

// What the swap needs of the process; tests replace each part.
struct Host {
    std::function<shared::Result<fs::path>()> current_exe;
    std::function<shared::Result<fs::path>()> temp_dir;
    std::function<std::vector<std::string>()> command_line;  // argv[0] first
    // Starts the program without waiting for it; the system's marks it as a restart, so it
    // waits for this process to give up the run lock.
    std::function<shared::Status(const fs::path&, const std::vector<std::string>&)> start;
    // Ends the process with status 0 (the system's flushes the log first).
    std::function<void()> exit;
    // Swaps two paths in one step (shared::files::exchange_paths); an answer for
    // which shared::files::is_exchange_unsupported holds makes the swap two renames.
    std::function<std::error_code(const fs::path&, const fs::path&)> exchange =
        shared::files::exchange_paths;

    static Host system();
};

// Unpacks `archive` (a tar.gz with update.app at its root) beside the running
// bundle's place, swaps it in, starts the new executable with the same
// arguments and ends the process. The swap is one exchange where the file system
// has one, so a bundle is at its place at every instant; the old bundle is
// restored on any failure after it was moved away. Returns only with an error, unless `host.exit`
// returns.
[[nodiscard]] shared::Status replace_launcher_and_start(std::string_view archive,
                                                        const Host& host = Host::system());

}  // namespace launcher::launcher::update
