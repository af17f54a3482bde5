// The manifest panel: fetches the selected version manifest in the background and
// hands it to the main screen, which stores it and keeps the selection in step.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "launcher/app/panel.hpp"
#include "launcher/config/runtime_config.hpp"
#include "launcher/ui/background_task.hpp"
#include "shared/version/version_manifest.hpp"

namespace launcher::app::manifest_state {

using shared::version::version_manifest::VersionManifest;

// The state of the manifest fetch, shown beside the instance list.
struct ManifestFetchStatus {
    enum class Kind : std::uint8_t { Fetching, Fetched, Offline, Error };
    Kind kind = Kind::Fetching;
    std::string error;  // Error: the error's display text

    static ManifestFetchStatus fetching() { return {Kind::Fetching, {}}; }
    static ManifestFetchStatus fetched() { return {Kind::Fetched, {}}; }
    static ManifestFetchStatus offline() { return {Kind::Offline, {}}; }
    static ManifestFetchStatus failed(std::string text) { return {Kind::Error, std::move(text)}; }
    bool operator==(const ManifestFetchStatus&) const = default;
};

struct ManifestFetchResult {
    std::optional<VersionManifest> manifest;  // present exactly when Fetched
    ManifestFetchStatus status;
};

// The task body: a lost connection is Offline and not logged; any other failure is
// logged as "Error fetching version manifest:" and is Error with its display text.
ManifestFetchResult fetch_manifest(std::string url, std::stop_token stop = {});

// What take_manifest gives: the manifest of a finished fetch, and whether one finished.
struct TakenManifest {
    std::optional<VersionManifest> manifest;
    bool finished = false;
};

struct ManifestState {
    ManifestFetchStatus status = ManifestFetchStatus::fetching();
    std::optional<BackgroundTask<ManifestFetchResult>> fetch_task;

    // Starts a fetch of `url`, replacing (and so cancelling) a running one. The
    // status is the caller's to set.
    void set_fetch_task(const panel::Executor& executor, std::string url, const GuiHandle& gui);
    // Once per frame: the finished fetch, taken once. A manifest of exactly one
    // version while nothing is selected selects it and saves the configuration.
    TakenManifest take_manifest(config::Config& config);
};

}  // namespace launcher::app::manifest_state

namespace launcher::app {
using manifest_state::ManifestFetchStatus;
using manifest_state::ManifestState;
}  // namespace launcher::app
