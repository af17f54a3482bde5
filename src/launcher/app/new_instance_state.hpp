// The new-instance window: the game versions and loader versions it offers, loaded in
// the background, and the creation of a new local instance, whose manifest entry the
// main screen adds to the instance store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "launcher/app/panel.hpp"
#include "launcher/lang.hpp"
#include "launcher/ui/background_task.hpp"
#include "shared/base/error.hpp"
#include "shared/build_constants.hpp"
#include "shared/loader_generator/fabric.hpp"
#include "shared/loader_generator/forge_installer.hpp"
#include "shared/loader_generator/forge_metadata.hpp"
#include "shared/loader_generator/forge_types.hpp"
#include "shared/version/version_manifest.hpp"

namespace launcher::app::new_instance_state {

// Where the game maker's manifest and the loaders' services live; tests point them
// at fakes.
struct LoaderHosts {
    std::string game_manifest_url = std::string(shared::build_constants::OFFICIAL_MANIFEST_URL);
    std::string fabric_meta_base = std::string(shared::build_constants::FABRIC_META_BASE);
    shared::loader_generator::forge::ForgeHosts forge{};
    shared::loader_generator::forge::InstallerOptions installer{};
};

// `loader` is exactly "Vanilla", "Fabric", "Forge" or "NeoForge". Writes only shared
// files of the launcher directory (versions, versions_extra, libraries and the
// installer's directory); an instance name that is not one plain file name, or that
// is one directory with one of `taken_names` (the instances there are, letter case
// aside: their extra metadata would be overwritten), is refused before anything is
// written.
[[nodiscard]] shared::Result<shared::version::version_manifest::VersionInfo> create_new_instance(
    shared::version::version_manifest::VersionManifest manifest, std::string game_version,
    std::string loader, std::string loader_version, std::string instance_name,
    std::vector<std::string> taken_names, std::filesystem::path launcher_dir,
    const LoaderHosts& hosts = {}, std::stop_token stop = {});

// What the window offers for every game version: the game maker's versions and the
// Forge and NeoForge builds.
struct AllVersionsMetadata {
    shared::version::version_manifest::VersionManifest vanilla_manifest;
    shared::loader_generator::forge::ForgeMavenMetadata forge_maven_metadata;
    shared::loader_generator::forge::ForgePromotions forge_promotions;
    shared::loader_generator::forge::NeoforgeMavenMetadata neoforge_maven_metadata;
};

// The all-versions task's body: the four documents fetched at once. The first failure
// ends it and stops the others; of failures seen together, the earliest in the order
// of the fields above wins.
[[nodiscard]] shared::Result<AllVersionsMetadata> fetch_all_versions(const LoaderHosts& hosts,
                                                                     std::stop_token stop = {});

// Starts the all-versions task; its end asks `gui` for a repaint.
BackgroundTask<shared::Result<AllVersionsMetadata>> fetch_all_metadata(
    const panel::Executor& executor, const GuiHandle& gui, LoaderHosts hosts = {});

// What the window offers for one game version: its Fabric loader versions.
struct PerVersionMetadata {
    shared::loader_generator::fabric::FabricVersionsMeta fabric_versions;
};

// Fetches the per-version metadata of `game_version` as a background task; its end
// asks `gui` for a repaint.
BackgroundTask<shared::Result<PerVersionMetadata>> fetch_per_version_metadata(
    const panel::Executor& executor, const GuiHandle& gui, std::string game_version,
    std::string fabric_meta_base = std::string(shared::build_constants::FABRIC_META_BASE));

// A loader the window offers for a game version: its versions, newest first, with the
// texts its combo shows them by, and the one chosen while the player has chosen none.
struct LoaderOffer {
    std::string name;  // "Fabric", "Forge" or "NeoForge"
    std::vector<std::string> versions;
    std::vector<std::string> shown;  // Forge's promoted versions marked "(latest)", "(recommended)"
    std::string default_version;     // Forge's recommended, else its latest, else the first
};

// The window's deciding, apart from its drawing: the loaders with versions for
// `game_version`, in the combo's order after "Vanilla". A loader without one is left out.
std::vector<LoaderOffer> loader_offers(const AllVersionsMetadata& all,
                                       const PerVersionMetadata& per_version,
                                       const std::string& game_version);

// One of the window's two loads.
template <class T>
struct NewInstanceMetadataState {
    enum class Kind : std::uint8_t {
        NotLoaded,  // nothing yet, or the last fetch was cancelled
        Loaded,
        Offline,  // the last fetch could not reach its server
        Error,
    };
    Kind kind = Kind::NotLoaded;
    std::optional<T> value;  // Loaded
};

enum class CreateStatus : std::uint8_t { None = 0, Offline = 1, Error = 2 };

// The values of the new-instance window.
struct NewInstanceParams {
    std::string instance_name;
    std::string game_version;    // empty until one is chosen
    std::string loader_name;     // "Vanilla", "Fabric", "Forge" or "NeoForge"; empty at first
    std::string loader_version;  // empty: none chosen
};

// The state of the new-instance and delete windows.
struct NewInstanceState {
    NewInstanceParams params;
    NewInstanceMetadataState<AllVersionsMetadata> all_versions_metadata;
    NewInstanceMetadataState<PerVersionMetadata> per_version_metadata;
    std::optional<BackgroundTask<shared::Result<AllVersionsMetadata>>> all_versions_task;
    std::optional<BackgroundTask<shared::Result<PerVersionMetadata>>> per_version_task;
    std::optional<BackgroundTask<shared::Result<shared::version::version_manifest::VersionInfo>>>
        create_task;
    CreateStatus create_status = CreateStatus::None;
    LoaderHosts hosts;

    std::string delete_instance_name;  // empty: none chosen
    bool show_new_instance_window = false;
    bool show_delete_window = false;
    bool delete_confirmed = false;
    // Set by the delete button in the frame it was clicked: the name to delete.
    std::optional<std::string> delete_requested;

    // What the user asked for in the new-instance window; acted on by apply_intents.
    struct Intents {
        bool retry_all = false;
        bool fetch_per_version = false;  // for params.game_version
        bool create = false;
        bool cancel = false;
    } intents;

    // Takes the finished metadata fetches, every frame.
    void update_metadata();
    // Starts and drops the tasks the window asked for. `taken_names` are the names no
    // new instance may have (letter case aside).
    void apply_intents(const panel::Context& ctx, std::span<const std::string> taken_names);
    // The instance the window created, once; a failure stays shown in the window.
    std::optional<shared::version::version_manifest::VersionInfo> take_new_instance();

    // The new-instance window's content.
    void render_new_instance_window(lang::Lang lang, std::span<const std::string> taken_names);
    // The delete window's content; `local_names` are the names it offers.
    void render_delete_window(lang::Lang lang, const std::vector<std::string>& local_names);
};

}  // namespace launcher::app::new_instance_state

namespace launcher::app {
using new_instance_state::NewInstanceState;
}
