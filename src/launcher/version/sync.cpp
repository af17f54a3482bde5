/*
 * Brings one instance's files up to date: it compares what the metadata asks for with what is on
 * disk, downloads the difference, then unpacks the natives. sync_instance drives the run:
 * plan_game_files fills a CheckPlan, check_native_jars takes the native jars out of it, and
 * check_files turns the rest into downloads. The plan is used up on the way, so what later steps
 * need is saved before check_files moves the entries out. Errors travel back through TRY, so a
 * failed step keeps the later ones from running.
 */
#include "launcher/version/sync.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/ranges.h>

#include "shared/files/digest_file.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/runtime/job_runner.hpp"
#include "shared/runtime/runtime.hpp"

namespace launcher::version::sync {

namespace paths = shared::paths;
namespace http = shared::http;
namespace vm = shared::version::version_metadata;
namespace extra = shared::version::extra_version_metadata;
using shared::Error;
using shared::fail;

namespace {

constexpr std::string_view LOG_TARGET = "launcher::version::sync";

using shared::files::is_hex_digest;

bool is_hex_sha1(std::string_view s) {
    return is_hex_digest(s, 40);
}

// An error that is no HTTP error gives a null pointer here, and one without a status has no code
// to compare, so neither counts as a missing file.
bool is_not_found(const Error& e) {
    const http::HttpError* h = http::as_http_error(e);
    return h && h->is_status() && h->status == 404;
}

}  // namespace

Result<SyncDirs> get_sync_dirs(const fs::path& launcher_dir,
                               const CompleteVersionMetadata& metadata) {
    TRY(paths::check_component(metadata.name));
    TRY(paths::check_component(metadata.get_parent_id()));
    SyncDirs dirs;
    dirs.libraries = TRY(paths::get_libraries_dir(launcher_dir));
    // Keyed by the root id, not the instance name, so instances with the same root share one
    // natives directory.
    dirs.natives = TRY(paths::get_natives_dir(launcher_dir, metadata.get_parent_id()));
    dirs.minecraft = TRY(paths::get_minecraft_dir(launcher_dir, metadata.name));
    return dirs;
}

Result<std::vector<Library>> get_sync_libraries(const CompleteVersionMetadata& metadata) {
    std::vector<Library> libraries = TRY(metadata.get_libraries_with_overrides());
    // Duplicates are not removed, and the order counts later: extract_natives unpacks in list
    // order, so where two native jars hold the same file, the later library's copy stays.
    if (metadata.extra)
        libraries.insert(libraries.end(), metadata.extra->extra_forge_libs.begin(),
                         metadata.extra->extra_forge_libs.end());
    return libraries;
}

Result<std::pair<fs::path, std::string>> fetch_single_hash(const http::Client& client,
                                                           fs::path path, const std::string& url,
                                                           std::stop_token stop) {
    std::string digest = TRY(shared::files::fetch_sha1(client, url, std::move(stop)));
    return std::pair{std::move(path), std::move(digest)};
}

Result<std::map<fs::path, std::string>> fetch_hashes(const std::map<fs::path, std::string>& urls,
                                                     const HashFetchSettings& settings,
                                                     std::stop_token stop) {
    std::map<fs::path, std::string> out;
    if (urls.empty()) return out;
    const http::Client client =
        TRY(http::Client::build(shared::files::digest_client_settings(http::ClientSettings{
            .follow_redirects = true,
            .connect_timeout = settings.connect_timeout,
            .timeout = settings.request_timeout,
        })));
    auto log = shared::logs::get(LOG_TARGET);
    using Found = std::optional<std::pair<fs::path, std::string>>;
    std::vector<std::function<Result<Found>(std::stop_token)>> jobs;
    jobs.reserve(urls.size());
    for (const auto& [path, url] : urls) {
        // The jobs borrow the client, the logger and the map's own elements by reference, so none
        // may run on after this call returns. The inner stop hides the outer one: a request
        // follows the token the job runner hands it.
        jobs.push_back([&client, &log, &path, &url](std::stop_token stop) -> Result<Found> {
            auto got = fetch_single_hash(client, path, url, std::move(stop));
            if (got) return Found(std::move(*got));
            // A 404 becomes an empty result, which is a success to the runner; another error fails
            // the whole batch. Three URLs answering digest, 404, digest fill three slots of found
            // but give two entries in out.
            if (!is_not_found(got.error())) return fail(std::move(got).error());
            log->warn("SHA1 hash not found: {:?}", url);
            return Found();
        });
    }
    std::vector<Found> found =
        TRY(shared::job_runner::run_all(std::move(jobs), settings.max_in_flight, std::move(stop)));
    for (Found& f : found)
        if (f) out.insert(std::move(*f));
    return out;
}

Result<std::vector<CheckEntry>> get_libraries_entries(const std::vector<Library>& libraries,
                                                      const fs::path& libraries_dir,
                                                      const HashFetchSettings& settings,
                                                      std::stop_token stop) {
    auto log = shared::logs::get(LOG_TARGET);
    std::vector<CheckEntry> kept;
    std::map<fs::path, std::string> to_fetch;
    const std::pair<std::string_view, std::string_view> platform{vm::TARGET_OS, vm::TARGET_ARCH};
    for (const Library& lib : libraries) {
        for (CheckEntry& entry : lib.get_check_entries(libraries_dir, platform)) {
            std::error_code ec;
            // An absent file has nothing on disk to compare, so no digest is asked for it. This
            // test comes before the one for the URL: a present file without a digest stays in the
            // list even when its entry has no URL, while an entry with a digest and no URL is
            // skipped even if the file exists.
            if (!entry.hash && fs::exists(entry.path, ec)) {
                // Uses the path while the entry still holds it, as the next line moves the entry
                // away. A path seen twice keeps the later library's URL.
                if (auto url = lib.get_sha1_url()) to_fetch.insert_or_assign(entry.path, *url);
                kept.push_back(std::move(entry));
            } else if (entry.url.empty()) {
                log->info("Skipping library with no URL: {:?}", entry.path.string());
            } else {
                kept.push_back(std::move(entry));
            }
        }
    }
    auto digests = TRY(fetch_hashes(to_fetch, settings, stop));
    for (CheckEntry& entry : kept) {
        if (entry.hash) continue;
        auto digest = digests.find(entry.path);
        if (digest != digests.end()) entry.hash = std::move(digest->second);
    }
    return kept;
}

Result<std::optional<CheckEntry>> get_authlib_injector_entry(
    const CompleteVersionMetadata& metadata, const fs::path& launcher_dir, const AgentJar& agent) {
    // Without extra metadata, or without a backend in it, the agent is still added; it takes an
    // explicit Microsoft backend to leave it out.
    if (metadata.extra && metadata.extra->auth_backend &&
        std::holds_alternative<extra::MicrosoftAuthBackend>(metadata.extra->auth_backend->value))
        return std::nullopt;
    // The agent runs inside the game with the player's session: never fetch it unchecked.
    const bool by_sha1 = !agent.sha1.empty();
    // A SHA-1 that is set but malformed ends the call even when the SHA-256 is good; there is no
    // falling back. An empty SHA-1 with a SHA-256 of 64 hex digits gives an entry with algo
    // sha256.
    if (by_sha1 && !is_hex_sha1(agent.sha1))
        return fail("The sign-in agent jar has no valid SHA-1 in this build ({:?})", agent.sha1);
    if (!by_sha1 && !is_hex_digest(agent.sha256, 64))
        return fail("The sign-in agent jar has no valid SHA-256 in this build ({:?})",
                    agent.sha256);
    fs::path path = TRY(paths::get_authlib_injector_path(launcher_dir));
    return CheckEntry{
        .url = agent.url,
        .path = std::move(path),
        .hash = by_sha1 ? agent.sha1 : agent.sha256,
        .algo = by_sha1 ? shared::files::HashAlgo::sha1 : shared::files::HashAlgo::sha256};
}

std::string get_asset_base_url(const CompleteVersionMetadata& metadata,
                               std::string_view default_base) {
    if (metadata.extra && metadata.extra->resources_url_base)
        return *metadata.extra->resources_url_base;
    return std::string(default_base);
}

std::vector<CheckEntry> CheckPlan::entries() const& {
    std::vector<CheckEntry> out;
    // The two ones stand for the client jar and the agent: 60 libraries, 10 includes and 3000
    // assets reserve 3072 slots.
    out.reserve(1 + libraries.size() + includes.size() + 1 + assets.size());
    out.push_back(client);
    out.insert(out.end(), libraries.begin(), libraries.end());
    out.insert(out.end(), includes.begin(), includes.end());
    if (agent) out.push_back(*agent);
    out.insert(out.end(), assets.begin(), assets.end());
    return out;
}

// Leaves dirs and library_list alone, but the entries are moved-from afterwards and must not be
// read again. Keep the order equal to that of the copying overload.
std::vector<CheckEntry> CheckPlan::entries() && {
    std::vector<CheckEntry> out;
    out.reserve(1 + libraries.size() + includes.size() + 1 + assets.size());
    out.push_back(std::move(client));
    for (auto* list : {&libraries, &includes})
        out.insert(out.end(), std::make_move_iterator(list->begin()),
                   std::make_move_iterator(list->end()));
    if (agent) out.push_back(std::move(*agent));
    out.insert(out.end(), std::make_move_iterator(assets.begin()),
               std::make_move_iterator(assets.end()));
    return out;
}

namespace {

using shared::version::asset_metadata::AssetsMetadata;
using shared::version::asset_metadata::ObjectFile;

// The steps of the plan before the asset index: directories, client jar, libraries,
// includes and the agent jar.
Result<CheckPlan> plan_game_files(const fs::path& launcher_dir,
                                  const CompleteVersionMetadata& metadata, bool force,
                                  const SyncServices& services, std::stop_token stop) {
    CheckPlan plan;
    plan.dirs = TRY(get_sync_dirs(launcher_dir, metadata));
    plan.client = TRY(metadata.get_client_check_entry(launcher_dir));
    plan.library_list = TRY(get_sync_libraries(metadata));
    plan.libraries =
        TRY(get_libraries_entries(plan.library_list, plan.dirs.libraries, services.hashes, stop));
    // Planning already changes the disk: this step may delete files that the includes do not list,
    // before anything is downloaded.
    if (metadata.extra)
        plan.includes = TRY(get_objects_entries(*metadata.extra, plan.dirs.minecraft, force));
    plan.agent = TRY(get_authlib_injector_entry(metadata, launcher_dir, services.agent));
    return plan;
}

// The asset index brought up to date.
Result<AssetsMetadata> read_assets(const fs::path& assets_dir,
                                   const CompleteVersionMetadata& metadata, std::stop_token stop) {
    const auto index = TRY(metadata.get_asset_index());
    return AssetsMetadata::read_or_download(index, assets_dir, std::move(stop));
}

// The asset index brought up to date, and one entry per object.
Result<std::vector<CheckEntry>> plan_assets(const fs::path& assets_dir,
                                            const CompleteVersionMetadata& metadata, bool force,
                                            const SyncServices& services, std::stop_token stop) {
    const AssetsMetadata assets = TRY(read_assets(assets_dir, metadata, std::move(stop)));
    return assets.get_check_entries(assets_dir,
                                    get_asset_base_url(metadata, services.assets_base_url), force);
}

// The asset objects to fetch where a present one is trusted: what get_download_entries
// gives for plan_assets' entries, with entries built for the missing objects only.
// `game_count` check entries came before, for the log.
Result<std::vector<DownloadEntry>> missing_assets(
    const fs::path& assets_dir, const CompleteVersionMetadata& metadata, std::size_t game_count,
    const SyncProgress& progress, const SyncServices& services, std::stop_token stop) {
    const AssetsMetadata assets = TRY(read_assets(assets_dir, metadata, stop));
    const std::vector<ObjectFile> object_files = TRY(assets.get_object_files(assets_dir));
    std::vector<std::string_view> texts;
    texts.reserve(object_files.size());
    // The texts are views of the paths, so object_files must stay alive and unchanged until the
    // presence check is done.
    for (const ObjectFile& f : object_files) texts.push_back(f.path);
    const std::vector<char> present = shared::files::present_files(texts);
    const std::string base_url = get_asset_base_url(metadata, services.assets_base_url);
    std::vector<CheckEntry> missing;
    // The flags run parallel to object_files: 1, 0, 1 give one entry, for the second object. The
    // false passed on is the force flag, since this way is taken without force.
    for (std::size_t i = 0; i < object_files.size(); ++i)
        if (!present[i]) missing.push_back(object_files[i].check_entry(base_url, false));
    // Counts the objects looked at, not the missing ones, to match the forced pass: 72 game files
    // and 3000 objects log 3072 even when nothing is missing.
    shared::logs::get(LOG_TARGET)
        ->info("Got {} check download entries", game_count + object_files.size());
    // Also what joins objects stored at one path.
    return shared::files::get_download_entries(std::move(missing), progress, std::move(stop));
}

// What a single check of `first` followed by `second` gives: one download per file,
// the later entry's where both need one.
std::vector<DownloadEntry> merge_downloads(std::vector<DownloadEntry> first,
                                           std::vector<DownloadEntry> second) {
    std::unordered_map<std::string, std::size_t> slot_of;
    for (std::size_t i = 0; i < first.size(); ++i)
        slot_of.emplace(shared::files::file_key(first[i].path), i);
    for (DownloadEntry& d : second) {
        // first.size() is the index a new entry gets from the push_back below, so the map stays
        // right as the list grows. Merging [A, B] with [B2, C], where B and B2 share a key, puts
        // B2 in slot 1 and C in slot 2, giving [A, B2, C].
        auto [it, fresh] = slot_of.try_emplace(shared::files::file_key(d.path), first.size());
        if (fresh)
            first.push_back(std::move(d));
        else
            first[it->second] = std::move(d);
    }
    return first;
}

// The files to fetch. Without `force` the asset objects are only tested for presence,
// so the jars are hashed on other threads while the asset index is read and its
// objects are looked for; with it everything is checked in one pass.
Result<std::vector<DownloadEntry>> check_files(CheckPlan& plan, const fs::path& assets_dir,
                                               const CompleteVersionMetadata& metadata, bool force,
                                               const SyncProgress& progress,
                                               const SyncServices& services, std::stop_token stop) {
    auto log = shared::logs::get(LOG_TARGET);
    if (force) {
        // The assets must be in the plan before its entries are moved out, or this pass would
        // leave them unchecked.
        plan.assets = TRY(plan_assets(assets_dir, metadata, force, services, stop));
        std::vector<CheckEntry> entries = std::move(plan).entries();
        log->info("Got {} check download entries", entries.size());
        progress->set_message(lang::LangMessage::Kind::CheckingFiles);
        return shared::files::get_download_entries(std::move(entries), progress, stop);
    }
    progress->set_message(lang::LangMessage::Kind::CheckingFiles);
    // plan.assets is still empty on this way, so these are the game files alone; the objects come
    // from missing_assets.
    std::vector<CheckEntry> game_files = std::move(plan).entries();
    // Read now because the first job below moves game_files away while the second needs the count.
    const std::size_t game_count = game_files.size();
    // The hashing spreads its files over the blocking pool from a thread of its own; a failure
    // of either half stops the other.
    std::vector<DownloadEntry> missing;
    std::vector<DownloadEntry> assets;
    // Each job fills its own vector, and both are read after run_together returns, so they need no
    // lock. The jobs pass on the token t, not the outer stop, because a failure in the other half
    // reaches them through it.
    TRY(shared::job_runner::run_together(
        stop,
        [&](std::stop_token t) -> shared::Status {
            missing = TRY(shared::files::get_download_entries(std::move(game_files), progress, t));
            return {};
        },
        [&](std::stop_token t) -> shared::Status {
            assets = TRY(missing_assets(assets_dir, metadata, game_count, progress, services, t));
            return {};
        }));
    return merge_downloads(std::move(missing), std::move(assets));
}

}  // namespace

// sync_instance does not come through here: it calls plan_game_files itself and leaves the assets
// to check_files. A change to the shared steps belongs in plan_game_files, where both pick it up.
Result<CheckPlan> plan_check_entries(const fs::path& launcher_dir, const fs::path& assets_dir,
                                     const CompleteVersionMetadata& metadata, bool force,
                                     const SyncServices& services, std::stop_token stop) {
    CheckPlan plan = TRY(plan_game_files(launcher_dir, metadata, force, services, stop));
    plan.assets = TRY(plan_assets(assets_dir, metadata, force, services, stop));
    return plan;
}

shared::Status sync_instance(const fs::path& launcher_dir, const fs::path& assets_dir,
                             const CompleteVersionMetadata& metadata, bool force,
                             const SyncProgress& progress, const SyncServices& services,
                             std::stop_token stop) {
    auto log = shared::logs::get(LOG_TARGET);
    CheckPlan plan = TRY(plan_game_files(launcher_dir, metadata, force, services, stop));
    // Moved out early: check_files consumes the plan, while the unpacking after the download still
    // needs the directories and the library list.
    const SyncDirs dirs = std::move(plan.dirs);
    const std::vector<Library> libraries = std::move(plan.library_list);
    // The digests the jars are checked by, for the unpacking of a fetched native jar.
    const std::vector<CheckEntry> checked_libraries = plan.libraries;

    // The native jars are checked on their own, through the descriptors they are
    // unpacked from, so each is read and hashed once.
    std::vector<DownloadEntry> native_downloads;
    // Has to run before check_files: it takes the native jars' entries out of plan.libraries, so
    // they are not hashed a second time there. The result holds open descriptors and must live
    // until extract_natives has read them.
    const CheckedJars native_jars =
        TRY(check_native_jars(libraries, dirs.libraries, plan.libraries, native_downloads, stop));
    std::vector<DownloadEntry> checked =
        TRY(check_files(plan, assets_dir, metadata, force, progress, services, stop));
    std::vector<DownloadEntry> downloads =
        merge_downloads(std::move(native_downloads), std::move(checked));
    shuffle_download_entries(downloads);
    log->info("Got {} download entries", downloads.size());
    if (log->should_log(spdlog::level::debug)) {
        std::vector<std::string> paths;
        paths.reserve(downloads.size());
        for (const auto& d : downloads) paths.push_back(d.path.string());
        log->debug("Paths to download: {}", fmt::format("{::?}", paths));
    }
    progress->set_message(lang::LangMessage::Kind::DownloadingFiles);
    TRY(shared::adaptive_download::download_files(std::move(downloads), progress, services.download,
                                                  stop));
    // Waits for the downloads, because a native jar that was missing or wrong is on disk only now.
    // Such a jar is not in native_jars and is checked by its digest in checked_libraries instead.
    TRY(extract_natives(libraries, dirs.libraries, dirs.natives, checked_libraries, native_jars,
                        stop));
    // Written last, because the marker makes later unforced syncs skip the objects of an include
    // that is neither overwriting nor recursive. Written before a download that then failed, it
    // would hide the missing files from the next sync.
    TRY(mark_download_complete(metadata, dirs.minecraft));
    return {};
}

void shuffle_download_entries(std::vector<DownloadEntry>& entries) {
    std::vector<std::uint32_t> seed(8);
    try {
        std::random_device device;
        for (auto& s : seed) s = device();
    } catch (...) {
        // No random source: the order need not be secret, only different per sync.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        // The clock reading is split over two words: 0x100000005 gives 5 and 1. In the other six,
        // words drawn before the device failed stay and the rest are zero.
        seed[0] = static_cast<std::uint32_t>(now);
        seed[1] = static_cast<std::uint32_t>(now >> 32);
    }
    // Mixes the eight words over the generator's whole state, so that seeds differing in a single
    // word still lead to unrelated orders.
    std::seed_seq sequence(seed.begin(), seed.end());
    std::mt19937_64 random(sequence);
    std::shuffle(entries.begin(), entries.end(), random);
}

}  // namespace launcher::version::sync
