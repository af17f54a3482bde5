// The metadata panel's background work: bringing an instance's version metadata up to
// date and resolving it, falling back to the copies on disk when that fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "launcher/app/panel.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/ui/background_task.hpp"
#include "launcher/version/complete_version_metadata.hpp"
#include "shared/adaptive_download/adaptive_download.hpp"
#include "shared/version/version_manifest.hpp"

namespace launcher::app::metadata_state {

using shared::version::version_manifest::VersionInfo;
using version::complete_version_metadata::CompleteVersionMetadata;

// How the metadata was obtained; only Online counts as fetched online.
enum class MetadataFetchStatus : std::uint8_t {
    Online = 0,         // checked against the manifest, fetched where needed, then read
    LocalFallback = 1,  // checking or fetching failed (not a lost connection); local files read
    OfflineMode = 2,    // the network was unreachable; metadata present when the local files were
    Failed = 3,         // checking or fetching failed and so did reading the local files
};

struct MetadataFetchResult {
    VersionInfo version_info;
    std::shared_ptr<const CompleteVersionMetadata> metadata;  // null when none could be read
    MetadataFetchStatus status = MetadataFetchStatus::Failed;
};

// What the panel already holds for an instance; a start with it finishes at once.
struct KeptMetadata {
    std::shared_ptr<const CompleteVersionMetadata> metadata;
    MetadataFetchStatus status = MetadataFetchStatus::Online;
};

// The task body. Never fails: every failure becomes a status, logged as the panel's
// log expects ("Metadata offline mode" at info for a lost connection, one error
// record otherwise). A stopped run logs nothing; its result is never taken.
MetadataFetchResult get_metadata(VersionInfo version_info, std::filesystem::path launcher_dir,
                                 std::optional<KeptMetadata> kept, std::stop_token stop = {},
                                 const shared::adaptive_download::Settings& download = {});

// Starts get_metadata as a background task; its end asks `gui` for a repaint.
BackgroundTask<MetadataFetchResult> start_metadata_task(
    const panel::Executor& executor, const GuiHandle& gui, VersionInfo version_info,
    std::filesystem::path launcher_dir, std::optional<KeptMetadata> kept,
    shared::adaptive_download::Settings download = {});

// How the panel shows an instance's metadata was obtained.
enum class MetadataStatus : std::uint8_t {
    Online = 1,
    LocalFetchError = 2,
    LocalOffline = 3,
    Error = 4,
};
MetadataStatus to_panel_status(MetadataFetchStatus status);
MetadataFetchStatus to_fetch_status(MetadataStatus status);

struct CachedMetadata {
    std::shared_ptr<const CompleteVersionMetadata> metadata;
    MetadataStatus status = MetadataStatus::Online;
};

// The metadata panel: the resolved metadata of each instance met in this run.
struct MetadataState {
    // Only entries with metadata.
    std::unordered_map<std::string, CachedMetadata> metadata_cache;
    std::optional<BackgroundTask<MetadataFetchResult>> metadata_task;
    // Where the metadata files come from; tests point it at fakes.
    shared::adaptive_download::Settings download{};

    // Starts the task for `info` (with its cached entry, which it gives back at once),
    // replacing a running one.
    void set_metadata_task(const panel::Context& ctx, const VersionInfo& info);
    // Takes a finished task into the cache; true when a task ended in this call.
    bool update();
    // The selected instance's cached entry, or null.
    const CachedMetadata* get_cached(const config::Config& config) const;
    std::shared_ptr<const CompleteVersionMetadata> get_version_metadata(
        const config::Config& config) const;
    // The selected instance's metadata was fetched online.
    bool online(const config::Config& config) const;
};

}  // namespace launcher::app::metadata_state

namespace launcher::app {
using metadata_state::MetadataState;
using metadata_state::MetadataStatus;
}  // namespace launcher::app
