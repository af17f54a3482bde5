// The Forge and NeoForge installer run: inside an installation directory of its
// own that looks like the game maker's launcher directory, a Java runtime of the
// game's major version runs the loader's installer in client mode, and the id of
// the version it installed is read from `launcher_profiles.json`.
//
// A `forge.lock` marker records a finished installation, so later runs only read
// the id. Two runs for one directory never overlap, in one process or several.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/base/error.hpp"
#include "shared/base/json.hpp"
#include "shared/http/http.hpp"
#include "shared/java/java.hpp"
#include "shared/loader_generator/forge_types.hpp"
#include "shared/progress.hpp"
#include "shared/version/version_metadata.hpp"

namespace shared::loader_generator::forge {

namespace fs = std::filesystem;

// An installer downloads the loader's libraries itself; a run that takes longer
// than this hangs, and is killed.
inline constexpr std::chrono::milliseconds INSTALLER_TIME_LIMIT{std::chrono::minutes(20)};
// Installers are a few megabytes.
inline constexpr std::size_t INSTALLER_MAX_BYTES = 128u << 20;
// The downloader's minimum rate: an installer that trickles in slower has stalled, and
// with no overall limit it would hold the new-instance window for good.
inline constexpr http::LowSpeedLimit INSTALLER_MIN_RATE{
    .bytes_per_second = static_cast<long>(adaptive_download::MIN_BYTES_PER_SECOND),
    .time = std::chrono::duration_cast<std::chrono::seconds>(adaptive_download::RATE_WINDOW)};
// What an installer that does not know the client-mode switch says on standard error.
inline constexpr std::string_view UNKNOWN_OPTION_TEXT =
    "'installClient' is not a recognized option";

struct ProfileInfo {
    std::string last_version_id;

    static constexpr auto fields = record::table(
        "ProfileInfo", record::required("lastVersionId", &ProfileInfo::last_version_id));
};

struct LauncherProfiles {
    std::map<std::string, ProfileInfo> profiles;

    static constexpr auto fields = record::table(
        "LauncherProfiles", record::required("profiles", &LauncherProfiles::profiles));
};

struct InstallerOptions {
    // Each start of the installer gets this long.
    std::chrono::milliseconds time_limit = INSTALLER_TIME_LIMIT;
    // Where installed runtimes are searched before one is downloaded.
    std::vector<java::SearchRoot> java_search = java::search_table();
    java::DownloadOptions java_download{};
    http::LowSpeedLimit download_min_rate = INSTALLER_MIN_RATE;
};

// "<maven prefix><F>/<file name>", where F is the loader version for NeoForge and
// "<game>-<loader version>" for Forge, and the file name "<forge|neoforge>-F-installer.jar".
struct InstallerLocation {
    std::string url;
    std::string file_name;
};
// Refused when the file name would not be one plain name.
[[nodiscard]] Result<InstallerLocation> installer_location(Loader loader,
                                                           std::string_view game_version,
                                                           std::string_view loader_version,
                                                           const ForgeHosts& hosts = {});

// Creates `<dir>/versions/<game_version>` and writes `<dir>/launcher_profiles.json`
// with no profiles, as the installers expect of a launcher directory.
[[nodiscard]] Status trick_forge(const fs::path& dir, std::string_view game_version);

// GETs the installer whole (at most INSTALLER_MAX_BYTES), checks it against the SHA-1
// that its repository serves beside it at "<url>.sha1", and only then writes it to
// `path`. An installer is code that will run: a digest that differs, or none at all
// (the Forge and NeoForge repositories serve one beside every artifact), refuses it
// and leaves `path` as it was. A download slower than `min_rate` fails.
[[nodiscard]] Result<fs::path> download_forge_installer(
    const std::string& url, const fs::path& path, std::stop_token stop = {},
    const http::LowSpeedLimit& min_rate = INSTALLER_MIN_RATE);

// Runs `java -jar <installer> --installClient .` in `dir`; once more without the
// switch for an installer that does not know it.
[[nodiscard]] Status run_forge_command(const fs::path& java, const fs::path& installer,
                                       const fs::path& dir,
                                       std::chrono::milliseconds time_limit = INSTALLER_TIME_LIMIT,
                                       std::stop_token stop = {});

// The path made absolute with every link resolved; an error when it does not exist.
[[nodiscard]] Result<std::string> to_abs_path_str(const fs::path& path);

// The whole run; yields the id of the installed version.
[[nodiscard]] Result<std::string> install_forge(
    const fs::path& dir, const fs::path& java_dir, std::string_view loader_version,
    const progress::CounterHandle& progress,
    const version::version_metadata::VersionMetadata& vanilla, Loader loader,
    const ForgeHosts& hosts = {}, const InstallerOptions& options = {}, std::stop_token stop = {});

}  // namespace shared::loader_generator::forge
