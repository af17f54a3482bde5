// Planning an instance's sync: which files it needs (client jar, libraries and their
// natives, the sign-in agent, asset objects), where they go, and the digests of
// libraries that the metadata gives none for.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/lang.hpp"
#include "launcher/version/complete_version_metadata.hpp"
#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/base/error.hpp"
#include "shared/base/file_io.hpp"
#include "shared/build_constants.hpp"
#include "shared/files/files.hpp"
#include "shared/http/http.hpp"
#include "shared/version/asset_metadata.hpp"

namespace launcher::version::sync {

namespace fs = std::filesystem;
using complete_version_metadata::CompleteVersionMetadata;
using shared::Result;
using shared::files::CheckEntry;
using shared::files::DownloadEntry;
using shared::version::version_metadata::Library;

// The most `.sha1` requests in flight at once.
inline constexpr std::size_t MAX_HASH_REQUESTS = 20;

// Limits of the `.sha1` requests: a server that accepts and then stays silent must
// not hold the sync. A digest text is tiny, so a limit on the whole request is its
// stall limit.
struct HashFetchSettings {
    std::chrono::milliseconds connect_timeout = shared::adaptive_download::CONNECT_TIMEOUT;
    std::chrono::milliseconds request_timeout{30000};
    std::size_t max_in_flight = MAX_HASH_REQUESTS;
};

// The sign-in agent jar: where it comes from and the digest it must have. The
// release publishes only a SHA-256; a SHA-1, when a build gives one, is used instead.
struct AgentJar {
    std::string url{shared::build_constants::AUTHLIB_INJECTOR_URL};
    std::string sha1{shared::build_constants::AUTHLIB_INJECTOR_SHA1};
    std::string sha256{shared::build_constants::AUTHLIB_INJECTOR_SHA256};
};

// The services a sync talks to; tests point them at local fakes.
struct SyncServices {
    std::string assets_base_url{shared::build_constants::RESOURCES_BASE_URL};
    AgentJar agent{};
    HashFetchSettings hashes{};
    shared::adaptive_download::Settings download{};
};

// The directories of one sync. The instance name and the root id are checked before
// anything is created.
struct SyncDirs {
    fs::path libraries;
    fs::path natives;    // natives/<root id>
    fs::path minecraft;  // instances/<name>/minecraft
};
[[nodiscard]] Result<SyncDirs> get_sync_dirs(const fs::path& launcher_dir,
                                             const CompleteVersionMetadata& metadata);

// The libraries after the built-in overrides, followed unchanged by the extra
// metadata's Forge libraries.
[[nodiscard]] Result<std::vector<Library>> get_sync_libraries(
    const CompleteVersionMetadata& metadata);

// GETs one `.sha1` file and keeps the digest it names (shared::files::fetch_sha1): a
// 400..599 answer, or a body that is too long, not UTF-8 or no digest, is an error.
[[nodiscard]] Result<std::pair<fs::path, std::string>> fetch_single_hash(
    const shared::http::Client& client, fs::path path, const std::string& url,
    std::stop_token stop = {});

// The digests behind the URLs, at most `max_in_flight` requests at a time, keyed by
// path. A 404 is logged and left out; any other failure ends the call with its error.
[[nodiscard]] Result<std::map<fs::path, std::string>> fetch_hashes(
    const std::map<fs::path, std::string>& urls, const HashFetchSettings& settings = {},
    std::stop_token stop = {});

// The check entries of the libraries for macOS on x86-64 in list order: an entry
// with an empty URL is dropped; a file that exists without a digest in the metadata
// gets the digest of the library's `.sha1` file when the server has one.
[[nodiscard]] Result<std::vector<CheckEntry>> get_libraries_entries(
    const std::vector<Library>& libraries, const fs::path& libraries_dir,
    const HashFetchSettings& settings = {}, std::stop_token stop = {});

// The agent jar's entry, unless the instance is played with Microsoft accounts:
// checked by its SHA-1 when one is set, else by its SHA-256. A digest that is not
// lower-case hex of its length (or none at all) refuses to fetch it unchecked.
[[nodiscard]] Result<std::optional<CheckEntry>> get_authlib_injector_entry(
    const CompleteVersionMetadata& metadata, const fs::path& launcher_dir,
    const AgentJar& agent = {});

// The extra metadata's asset base URL, else `default_base`.
std::string get_asset_base_url(const CompleteVersionMetadata& metadata,
                               std::string_view default_base);

// The pieces of one sync's check list, each in its own order, with the directories
// and the library list that the natives extraction uses afterwards.
struct CheckPlan {
    SyncDirs dirs;
    std::vector<Library> library_list;

    CheckEntry client;
    std::vector<CheckEntry> libraries;
    std::vector<CheckEntry> includes;
    std::optional<CheckEntry> agent;
    std::vector<CheckEntry> assets;

    // Client jar, libraries, includes, agent jar, asset objects.
    std::vector<CheckEntry> entries() const&;
    // The same, moved out of the plan (thousands of entries on a real instance).
    std::vector<CheckEntry> entries() &&;
};

// The check list of a sync, step by step, the first failure ending it: the
// directories, the client jar, the library entries (digests fetched where the
// metadata gives none and the file exists), the include objects (deleting what the
// includes do not list), the agent jar, and one entry per asset object of the root's
// index, which is brought up to date first. Asset objects carry their digest and
// size always; without `force` a present one is trusted unhashed.
[[nodiscard]] Result<CheckPlan> plan_check_entries(const fs::path& launcher_dir,
                                                   const fs::path& assets_dir,
                                                   const CompleteVersionMetadata& metadata,
                                                   bool force, const SyncServices& services = {},
                                                   std::stop_token stop = {});

// A native jar that the check opened and found matching its digest. The unpack
// reads this descriptor, so a file renamed to the jar's path since is not what
// lands; one written in place since is hashed again.
struct CheckedJar {
    shared::files::Fd fd;
    CheckEntry entry;
    // What fstat said before the hashing: size, change and modification times, inode.
    std::array<std::int64_t, 6> seen{};
};
using CheckedJars = std::map<std::string, CheckedJar>;  // by file key

// The check of the native jars of `libraries`: each one that `library_entries` give a
// digest for is opened and hashed once, and its entries leave `library_entries`. One
// that matches is kept open in the result; one that is missing or differs joins
// `downloads` (as the check would give it), to be hashed once more when unpacked.
[[nodiscard]] Result<CheckedJars> check_native_jars(const std::vector<Library>& libraries,
                                                    const fs::path& libraries_dir,
                                                    std::vector<CheckEntry>& library_entries,
                                                    std::vector<DownloadEntry>& downloads,
                                                    std::stop_token stop = {});

// Unpacks the macOS x86-64 native jar of each library that has one into
// `natives_dir`, in list order, overwriting what is there. Entries whose names leave
// the directory or hold a NUL, and links, are passed over; a missing or damaged jar,
// or one that is not a regular file, fails the call. A jar in `jars` is read from
// its checked descriptor, unhashed unless it changed since; another jar with a
// digest among `checked` (the entries the sync checked the files by) is hashed
// through the descriptor it is unpacked from. One of other content fails the call
// with a HashMismatch before anything of it is written. Blocking.
[[nodiscard]] shared::Status extract_natives(const std::vector<Library>& libraries,
                                             const fs::path& libraries_dir,
                                             const fs::path& natives_dir,
                                             const std::vector<CheckEntry>& checked,
                                             const CheckedJars& jars = CheckedJars{},
                                             std::stop_token stop = {});

// The check entries of the extra metadata's includes, in include and object order,
// after deleting what each include does not list where its flags (or `force`) say
// so. Every include and object path is checked first, by its text: one that is
// empty, ".", absolute or climbs out of the game directory is refused before
// anything is deleted. Links the player made on the way are written through, but an
// include reached through one deletes nothing, and deletion unlinks stray links
// inside an include without touching their targets.
[[nodiscard]] Result<std::vector<CheckEntry>> get_objects_entries(
    const shared::version::extra_version_metadata::ExtraVersionMetadata& extra,
    const fs::path& game_dir, bool force);

// Writes the empty ".download_complete" marker into each directory of an optional,
// non-recursive include. Nothing without extra metadata.
[[nodiscard]] shared::Status mark_download_complete(const CompleteVersionMetadata& metadata,
                                                    const fs::path& game_dir);

// A uniformly random order, freshly seeded from the operating system.
void shuffle_download_entries(std::vector<DownloadEntry>& entries);

using SyncProgress = shared::progress::ProgressHandle<::launcher::lang::LangMessage>;

// Brings every file of the instance up to date: the client jar, the libraries with
// their natives, the include objects, the agent jar and the asset objects are
// checked and what is missing or wrong is downloaded; then the natives are unpacked
// and the optional includes marked complete. `force` restores every include and
// verifies every asset object by its digest. The first failing step's error ends it.
[[nodiscard]] shared::Status sync_instance(const fs::path& launcher_dir, const fs::path& assets_dir,
                                           const CompleteVersionMetadata& metadata, bool force,
                                           const SyncProgress& progress,
                                           const SyncServices& services = {},
                                           std::stop_token stop = {});

}  // namespace launcher::version::sync
