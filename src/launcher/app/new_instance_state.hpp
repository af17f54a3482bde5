// Creating a new local instance: the body of the new-instance window's background
// task. It generates the version files of the chosen loader, the instance's extra
// metadata and its manifest entry, which the main screen adds to the instance store.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "launcher/app/background_task.hpp"
#include "launcher/app/panel.hpp"
#include "launcher/lang.hpp"
#include "shared/build_constants.hpp"
#include "shared/error.hpp"
#include "shared/loader_generator/fabric.hpp"
#include "shared/loader_generator/forge_installer.hpp"
#include "shared/loader_generator/forge_types.hpp"
#include "shared/version/version_manifest.hpp"

namespace launcher::app::new_instance_state {

// Where the loaders' services live; tests point them at fakes.
struct LoaderHosts {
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

// What the window offers for one game version: its Fabric loader versions.
struct PerVersionMetadata {
    shared::loader_generator::fabric::FabricVersionsMeta fabric_versions;
};

// Fetches the per-version metadata of `game_version` as a background task; its end
// asks `gui` for a repaint.
BackgroundTask<shared::Result<PerVersionMetadata>> fetch_per_version_metadata(
    const panel::Executor& executor, const GuiHandle& gui, std::string game_version,
    std::string fabric_meta_base = std::string(shared::build_constants::FABRIC_META_BASE));

// The state of the new-instance and delete windows.
struct NewInstanceState {
    std::string delete_instance_name;  // empty: none chosen
    bool show_new_instance_window = false;
    bool show_delete_window = false;
    bool delete_confirmed = false;
    // Set by the delete button in the frame it was clicked: the name to delete.
    std::optional<std::string> delete_requested;

    // The instance the new-instance window created, once. The window and its
    // creation task come with that window; until then nothing is ever created.
    std::optional<shared::version::version_manifest::VersionInfo> take_new_instance() {
        return std::nullopt;
    }
    // The new-instance window's content.
    void render_new_instance_window(lang::Lang lang);
    // The delete window's content; `local_names` are the names it offers.
    void render_delete_window(lang::Lang lang, const std::vector<std::string>& local_names);
};

}  // namespace launcher::app::new_instance_state

namespace launcher::app {
using new_instance_state::NewInstanceState;
}
