/*
 * A version manifest is fetched on a background task and its outcome becomes a manifest, a status
 * to show, or both. set_fetch_task fills fetch_task, and take_manifest polls it, updates status
 * and moves the manifest out to the caller, so a finished fetch is handed over once.
 */
#include "launcher/app/manifest_state.hpp"

#include <utility>

#include "shared/logs.hpp"
#include "shared/utils/connect_error.hpp"

namespace launcher::app::manifest_state {

ManifestFetchResult fetch_manifest(std::string url, std::stop_token stop) {
    auto fetched = VersionManifest::fetch(url, stop);
    if (fetched) return {std::move(*fetched), ManifestFetchStatus::fetched()};
    // Tested before the stop request, so a lost connection counts as offline even when a stop was
    // asked for as well.
    if (shared::utils::is_connect_error(fetched.error()))
        return {std::nullopt, ManifestFetchStatus::offline()};
    // Stopped: nobody takes this result.
    if (stop.stop_requested()) return {std::nullopt, ManifestFetchStatus::fetching()};
    shared::logs::get("launcher::app::manifest_state")
        ->error("Error fetching version manifest:\n{}", fetched.error().debug());
    return {std::nullopt, ManifestFetchStatus::failed(fetched.error().display())};
}

void ManifestState::set_fetch_task(const panel::Executor& executor, std::string url,
                                   const GuiHandle& gui) {
    fetch_task = panel::start_task<ManifestFetchResult>(
        executor, gui, [url = std::move(url)](std::stop_token stop) {
            return fetch_manifest(url, std::move(stop));
        });
}

TakenManifest ManifestState::take_manifest(config::Config& config) {
    auto outcome = panel::poll(fetch_task);
    if (!outcome) return {};
    ManifestFetchResult* result = outcome->finished();
    // A task that ended without a result reports finished as false, so the caller doesn't take it
    // for an answer.
    if (result == nullptr) {
        status = ManifestFetchStatus::fetching();
        return {};
    }
    // This has to read the manifest before the return below moves it out. With nothing selected, a
    // manifest of one version selects that version, while one of two versions leaves the
    // configuration alone.
    if (result->manifest && !config.selected_instance_name &&
        result->manifest->versions.size() == 1) {
        config.selected_instance_name = result->manifest->versions.front().get_name();
        panel::save_config(config);
    }
    status = std::move(result->status);
    // The flag is true for an offline or failed fetch too; the manifest is then empty and status
    // tells why.
    return {std::move(result->manifest), true};
}

}  // namespace launcher::app::manifest_state
