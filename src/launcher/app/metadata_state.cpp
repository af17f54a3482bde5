/*
 * Resolves an instance's version metadata on a background task and caches it by instance name.
 * set_metadata_task starts get_metadata, giving it the cached entry if there is one, and update
 * moves the finished result into metadata_cache. The getters then look up the selected instance
 * there. The task works on its own copies and shares metadata through pointers to const, so it
 * needs no access to the cache.
 */
#include "launcher/app/metadata_state.hpp"

#include <utility>

#include "shared/logs.hpp"
#include "shared/utils/connect_error.hpp"

namespace launcher::app::metadata_state {

namespace {
std::shared_ptr<spdlog::logger> metadata_log() {
    return shared::logs::get("launcher::app::metadata_state");
}
}  // namespace

MetadataFetchResult get_metadata(VersionInfo version_info, std::filesystem::path launcher_dir,
                                 std::optional<KeptMetadata> kept, std::stop_token stop,
                                 const shared::adaptive_download::Settings& download) {
    // With kept metadata neither the disk nor the network is touched, and the old status is passed
    // on: an entry that came from offline mode is still OfflineMode after this run.
    if (kept) return {std::move(version_info), std::move(kept->metadata), kept->status};

    auto fetched =
        CompleteVersionMetadata::read_or_download(launcher_dir, version_info, stop, download);
    if (fetched) {
        return {std::move(version_info),
                std::make_shared<const CompleteVersionMetadata>(std::move(*fetched)),
                MetadataFetchStatus::Online};
    }
    // A stop is no failure of the metadata; nobody takes this result.
    if (stop.stop_requested())
        return {std::move(version_info), nullptr, MetadataFetchStatus::Failed};

    const shared::Error& error = fetched.error();
    // Read before the error is classified, because the offline and the fallback result both carry
    // the local metadata. When offline without readable files, the result is OfflineMode with a
    // null pointer, not Failed.
    auto local = CompleteVersionMetadata::read_local(launcher_dir, version_info);
    std::shared_ptr<const CompleteVersionMetadata> metadata;
    if (local) metadata = std::make_shared<const CompleteVersionMetadata>(std::move(*local));

    if (shared::utils::is_connect_error(error)) {
        metadata_log()->info("Metadata offline mode");
        return {std::move(version_info), std::move(metadata), MetadataFetchStatus::OfflineMode};
    }
    if (!local) {
        metadata_log()->error("Error getting metadata:\n{}\nlocal metadata error:\n{}",
                              error.debug(), local.error().debug());
        return {std::move(version_info), nullptr, MetadataFetchStatus::Failed};
    }
    metadata_log()->error("Error getting metadata (reading local instead):\n{}", error.debug());
    return {std::move(version_info), std::move(metadata), MetadataFetchStatus::LocalFallback};
}

BackgroundTask<MetadataFetchResult> start_metadata_task(
    const panel::Executor& executor, const GuiHandle& gui, VersionInfo version_info,
    std::filesystem::path launcher_dir, std::optional<KeptMetadata> kept,
    shared::adaptive_download::Settings download) {
    // The lambda is mutable so that its captures can be moved into get_metadata, which makes it
    // good for a single run.
    return panel::start_task<MetadataFetchResult>(
        executor, gui,
        [info = std::move(version_info), dir = std::move(launcher_dir), kept = std::move(kept),
         download](std::stop_token stop) mutable {
            return get_metadata(std::move(info), std::move(dir), std::move(kept), std::move(stop),
                                download);
        });
}

// A cast can't replace this switch, since the two enums number their values differently:
// LocalFallback is 1, which as a MetadataStatus would read as Online.
MetadataStatus to_panel_status(MetadataFetchStatus status) {
    switch (status) {
        case MetadataFetchStatus::Online:
            return MetadataStatus::Online;
        case MetadataFetchStatus::LocalFallback:
            return MetadataStatus::LocalFetchError;
        case MetadataFetchStatus::OfflineMode:
            return MetadataStatus::LocalOffline;
        case MetadataFetchStatus::Failed:
            break;
    }
    return MetadataStatus::Error;
}

// The inverse of to_panel_status, needed because the cache holds the panel's status while the task
// takes the fetch status. A cached LocalOffline goes in as OfflineMode and comes back as
// LocalOffline.
MetadataFetchStatus to_fetch_status(MetadataStatus status) {
    switch (status) {
        case MetadataStatus::Online:
            return MetadataFetchStatus::Online;
        case MetadataStatus::LocalFetchError:
            return MetadataFetchStatus::LocalFallback;
        case MetadataStatus::LocalOffline:
            return MetadataFetchStatus::OfflineMode;
        case MetadataStatus::Error:
            break;
    }
    return MetadataFetchStatus::Failed;
}

void MetadataState::set_metadata_task(const panel::Context& ctx, const VersionInfo& info) {
    std::optional<KeptMetadata> kept;
    if (auto it = metadata_cache.find(info.get_name()); it != metadata_cache.end())
        kept = KeptMetadata{it->second.metadata, to_fetch_status(it->second.status)};
    std::filesystem::path launcher_dir = panel::launcher_dir_or_exit(ctx.config);
    metadata_task = start_metadata_task(ctx.executor, ctx.gui, info, std::move(launcher_dir),
                                        std::move(kept), download);
}

bool MetadataState::update() {
    auto outcome = panel::poll(metadata_task);
    if (!outcome) return false;
    if (MetadataFetchResult* r = outcome->finished()) {
        // The key is the name carried by the result, not the current selection, which may have
        // changed while the task ran.
        const std::string name = r->version_info.get_name();
        // Null metadata removes the entry instead of storing it, so whatever is found in the cache
        // has metadata.
        if (r->metadata)
            metadata_cache[name] = {std::move(r->metadata), to_panel_status(r->status)};
        else
            metadata_cache.erase(name);
    }
    return true;
}

// The pointer leads into metadata_cache. Adding other entries doesn't invalidate it, but erasing
// this entry does, so don't keep it across a call of update.
const CachedMetadata* MetadataState::get_cached(const config::Config& config) const {
    if (!config.selected_instance_name) return nullptr;
    auto it = metadata_cache.find(*config.selected_instance_name);
    return it == metadata_cache.end() ? nullptr : &it->second;
}

// The returned pointer shares ownership, so the metadata stays alive even if its cache entry is
// replaced or erased later.
std::shared_ptr<const CompleteVersionMetadata> MetadataState::get_version_metadata(
    const config::Config& config) const {
    const CachedMetadata* cached = get_cached(config);
    return cached ? cached->metadata : nullptr;
}

bool MetadataState::online(const config::Config& config) const {
    const CachedMetadata* cached = get_cached(config);
    // Local copies don't count, even when they're complete, and neither does an instance without a
    // cached entry.
    return cached && cached->status == MetadataStatus::Online;
}

}  // namespace launcher::app::metadata_state
