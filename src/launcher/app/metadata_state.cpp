#include "launcher/app/metadata_state.hpp"

#include <utility>

#include "shared/connect_error.hpp"
#include "shared/logs.hpp"

namespace launcher::app::metadata_state {

namespace {
std::shared_ptr<spdlog::logger> log() {
    return shared::logs::get("launcher::app::metadata_state");
}
}  // namespace

MetadataFetchResult get_metadata(VersionInfo version_info, std::filesystem::path launcher_dir,
                                 std::optional<KeptMetadata> kept, std::stop_token stop,
                                 const shared::adaptive_download::Settings& download) {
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
    auto local = CompleteVersionMetadata::read_local(launcher_dir, version_info);
    std::shared_ptr<const CompleteVersionMetadata> metadata;
    if (local) metadata = std::make_shared<const CompleteVersionMetadata>(std::move(*local));

    if (shared::utils::is_connect_error(error)) {
        log()->info("Metadata offline mode");
        return {std::move(version_info), std::move(metadata), MetadataFetchStatus::OfflineMode};
    }
    if (!local) {
        log()->error("Error getting metadata:\n{}\nlocal metadata error:\n{}", error.debug(),
                     local.error().debug());
        return {std::move(version_info), nullptr, MetadataFetchStatus::Failed};
    }
    log()->error("Error getting metadata (reading local instead):\n{}", error.debug());
    return {std::move(version_info), std::move(metadata), MetadataFetchStatus::LocalFallback};
}

BackgroundTask<MetadataFetchResult> start_metadata_task(
    boost::asio::thread_pool& runtime, VersionInfo version_info, std::filesystem::path launcher_dir,
    std::optional<KeptMetadata> kept, std::function<void()> callback,
    shared::adaptive_download::Settings download) {
    return BackgroundTask<MetadataFetchResult>::with_callback(
        [info = std::move(version_info), dir = std::move(launcher_dir), kept = std::move(kept),
         download](std::stop_token stop) mutable {
            return get_metadata(std::move(info), std::move(dir), std::move(kept), std::move(stop),
                                download);
        },
        runtime,
        [cb = std::move(callback)] {
            if (cb) cb();
        });
}

}  // namespace launcher::app::metadata_state
