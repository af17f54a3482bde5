// The metadata panel's background work: bringing an instance's version metadata up to
// date and resolving it, falling back to the copies on disk when that fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/thread_pool.hpp>

#include "launcher/app/background_task.hpp"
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

// Starts get_metadata as a background task on `runtime`; `callback` (a repaint
// request) runs once when the outcome is stored.
BackgroundTask<MetadataFetchResult> start_metadata_task(
    boost::asio::thread_pool& runtime, VersionInfo version_info, std::filesystem::path launcher_dir,
    std::optional<KeptMetadata> kept, std::function<void()> callback,
    shared::adaptive_download::Settings download = {});

}  // namespace launcher::app::metadata_state
