// Java runtimes: what version a `java` is, where runtimes are installed, and the
// download of one from the Azul Zulu package service.
//
// Every probe starts the runtime once with "-version" and reads the version that
// it prints between double quotes on standard error. A probe has a time limit; a
// runtime that passes it, or whose caller stops, is killed and reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/error.hpp"
#include "shared/build_constants.hpp"
#include "shared/progress.hpp"

namespace shared::java {

namespace fs = std::filesystem;

// A `java -version` takes well under a second; this leaves room for a slow or
// loaded machine and ends a runtime that hangs.
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{30000};

// A Java runtime that answered.
struct JavaInstallation {
    fs::path path;        // the executable, as given or as found along PATH
    std::string version;  // as printed, e.g. "17.0.2" or "1.8.0_292"

    bool operator==(const JavaInstallation&) const = default;
};

struct ProbeOptions {
    std::chrono::milliseconds limit = PROBE_TIME_LIMIT;
    std::stop_token stop;
};

// The version that `-version` output names: on the first line that holds two
// double quotes, everything from its first to its last double quote. None when
// no line does.
std::optional<std::string> parse_version(std::string_view output);

// Runs `path_or_name` with "-version". A text holding "/" names the executable
// (a regular file); a bare name is looked up along PATH. None when nothing is
// found, it cannot start, it passes the time limit or names no version on
// standard error.
std::optional<JavaInstallation> get_installation(const fs::path& path_or_name,
                                                 const ProbeOptions& options = {});

// True when the version starts with `required` or with "1." and `required`.
bool does_match(const JavaInstallation& installation, std::string_view required);

// get_installation and does_match in one.
bool check_java(const fs::path& path_or_name, std::string_view required,
                const ProbeOptions& options = {});

// `<dir>/Contents/Home/bin/java` (a macOS bundle) when anything is there, else
// `<dir>/bin/java`.
fs::path java_bin_path(const fs::path& dir);

// ---- Search ---------------------------------------------------------------

// One place where runtimes are installed: every entry of `root` (whose name
// starts with `prefix`) holding `<entry>/<sub_path>/bin/java`.
struct SearchRoot {
    fs::path root;
    fs::path sub_path;
    std::string prefix;
};

// The system's install places, in search order (macOS; none exists on Linux).
const std::vector<SearchRoot>& search_table();

// The runtimes under one root, in listing order. Regular files among the entries
// are skipped (links to directories count); a root that cannot be listed gives none.
std::vector<JavaInstallation> find_java_in_dir(const SearchRoot& where,
                                               const ProbeOptions& options = {});
// find_java_in_dir for every row of `table`, in table order.
std::vector<JavaInstallation> find_java_installations(
    const std::vector<SearchRoot>& table = search_table(), const ProbeOptions& options = {});

// The first fitting runtime among, in this order: the install places of `table`,
// "java" along PATH, and the launcher's own runtime in `<java_dir>/<required>`.
// Every candidate is probed before the first fit is picked.
std::optional<JavaInstallation> get_java(std::string_view required, const fs::path& java_dir,
                                         const ProbeOptions& options = {},
                                         const std::vector<SearchRoot>& table = search_table());

// ---- Download ---------------------------------------------------------------

enum class JavaDownloadError {
    UnsupportedArchitecture,
    UnsupportedOS,
    NoJavaVersionsAvailable,
    InvalidDownloadedJava,
    NoVersionsArray,
    NoDownloadURL,
    NoFileNameInURL,
    NoFileExtensionInURL,
};
std::string error_display(JavaDownloadError e);
std::string error_debug(JavaDownloadError e);  // the variant's name

// `temp_java_download` in the system's temporary directory, created when missing;
// an error where it is not the user's own (files::ensure_private_dir), and the
// download then uses its Java directory.
[[nodiscard]] Result<fs::path> get_temp_dir();

// The package list's query: java_version, os, arch, archive_type,
// java_package_type, javafx_bundled, latest, release_status, unescaped.
std::string get_java_download_params(std::string_view version, std::string_view archive_type);

struct DownloadOptions {
    // The package service, without a trailing "/".
    std::string api_base = std::string(build_constants::AZUL_API_BASE);
    std::chrono::milliseconds probe_limit = PROBE_TIME_LIMIT;
};

// Downloads the runtime of major version `major` (decimal digits) into
// `<java_dir>/<major>`, trying the archive types "tar.gz" then "zip". The
// archive streams into a file of its own in get_temp_dir (checked against the
// package's SHA-256 when the list gives one, removed afterwards) and is unpacked
// into a fresh staging directory in `java_dir`; an existing runtime is replaced
// only once the new one has unpacked and answered the probe. One download per
// (java_dir, major) runs at a time, across processes too; a caller that had to
// wait first probes what the other one installed.
//
// Progress: the archive's announced length (0 when none), the bytes as they
// arrive, then finish. A stop request ends it with shared::cancelled().
[[nodiscard]] Result<JavaInstallation> download_java(std::string_view major,
                                                     const fs::path& java_dir,
                                                     const progress::CounterHandle& progress,
                                                     std::stop_token stop = {},
                                                     const DownloadOptions& options = {});

}  // namespace shared::java
