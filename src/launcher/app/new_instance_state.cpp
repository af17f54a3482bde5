/*
 * Loads the choices for the new-instance window and creates the instance the user asks for. Clicks
 * arrive as flags in intents, which apply_intents turns into background tasks; update_metadata and
 * take_new_instance poll those tasks and turn their ends into states the window can show. The
 * creation itself runs in create_new_instance: it picks a generator for the loader, checks the
 * name, generates the version and its extra metadata, and builds the manifest entry. loader_offers
 * turns the loaded documents into the loaders and versions to choose from.
 */
#include "launcher/app/new_instance_state.hpp"

#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "shared/base/names.hpp"
#include "shared/generate/extra.hpp"
#include "shared/generate/manifest.hpp"
#include "shared/loader_generator/fabric.hpp"
#include "shared/loader_generator/forge.hpp"
#include "shared/loader_generator/vanilla.hpp"
#include "shared/loader_generator/vanilla_lookup.hpp"
#include "shared/logs.hpp"
#include "shared/paths/paths.hpp"
#include "shared/progress.hpp"
#include "shared/runtime/job_runner.hpp"
#include "shared/utils/connect_error.hpp"

namespace launcher::app::new_instance_state {

namespace {

namespace lg = shared::loader_generator;
using shared::Error;
using shared::fail;
using shared::Result;

const std::shared_ptr<spdlog::logger>& new_instance_log() {
    // Looked up once, at the first call. Both the frame's code and the creation task log through
    // this, and the initialisation of a local static is thread-safe.
    static const auto l = shared::logs::get("launcher::app::new_instance_state");
    return l;
}

// Folds two layers into one state: the outcome may hold no result at all, which gives NotLoaded,
// and a result may hold an error, which gives Offline or Error. The value is set for Loaded alone,
// so a failed reload also discards the value of an earlier load.
template <class T>
NewInstanceMetadataState<T> loaded_state(BackgroundTaskResult<Result<T>>& outcome) {
    using Kind = typename NewInstanceMetadataState<T>::Kind;
    Result<T>* finished = outcome.finished();
    if (!finished) return {};
    if (*finished) return {Kind::Loaded, std::move(**finished)};
    if (shared::utils::is_connect_error(finished->error())) return {Kind::Offline, std::nullopt};
    new_instance_log()->error("Error getting metadata:\n{}", finished->error().debug());
    return {Kind::Error, std::nullopt};
}

}  // namespace

Result<AllVersionsMetadata> fetch_all_versions(const LoaderHosts& hosts, std::stop_token stop) {
    AllVersionsMetadata out;
    // A job a field: the fetch of one document into it.
    const auto into = [](auto& field, auto fetch) {
        // The field is held by reference because the job writes to it later; the fetch is copied
        // because that parameter is gone once `into` returns.
        return [&field, fetch](std::stop_token t) -> shared::Status {
            field = TRY(fetch(std::move(t)));
            return {};
        };
    };
    using shared::version::version_manifest::VersionManifest;
    // Each job writes its own field of `out`, so no lock is needed. The jobs refer to `out` and
    // `hosts` on this stack frame, so run_together must not return while one is still running.
    TRY(shared::job_runner::run_together(
        std::move(stop),
        into(out.vanilla_manifest,
             [&](std::stop_token t) { return VersionManifest::fetch(hosts.game_manifest_url, t); }),
        into(out.forge_maven_metadata,
             [&](std::stop_token t) {
                 return lg::forge::ForgeMavenMetadata::fetch(hosts.forge.forge_files, t);
             }),
        into(out.forge_promotions,
             [&](std::stop_token t) {
                 return lg::forge::ForgePromotions::fetch(hosts.forge.forge_files, t);
             }),
        into(out.neoforge_maven_metadata, [&](std::stop_token t) {
            return lg::forge::NeoforgeMavenMetadata::fetch(hosts.forge.neoforge_maven, t);
        })));
    return out;
}

BackgroundTask<Result<AllVersionsMetadata>> fetch_all_metadata(const panel::Executor& executor,
                                                               const GuiHandle& gui,
                                                               LoaderHosts hosts) {
    // The closure owns the hosts, as fetch_all_versions takes them by reference and needs them for
    // the whole run.
    return panel::start_task<Result<AllVersionsMetadata>>(
        executor, gui, [hosts = std::move(hosts)](std::stop_token stop) {
            return fetch_all_versions(hosts, std::move(stop));
        });
}

void NewInstanceState::update_metadata() {
    if (auto outcome = panel::poll(all_versions_task))
        all_versions_metadata = loaded_state(*outcome);
    if (auto outcome = panel::poll(per_version_task)) {
        per_version_metadata = loaded_state(*outcome);
        // A loader picked for an earlier game version may not be offered for the new one, so the
        // choice goes back to the one that needs no loader metadata. This happens however the
        // fetch ended.
        params.loader_name = "Vanilla";
    }
}

void NewInstanceState::apply_intents(const panel::Context& ctx,
                                     std::span<const std::string> taken_names) {
    // The flags are cleared as they are read, so a click acts once, even when the function returns
    // early below.
    const Intents asked = std::exchange(intents, {});
    if (asked.retry_all) all_versions_task = fetch_all_metadata(ctx.executor, ctx.gui, hosts);
    if (asked.fetch_per_version)
        per_version_task = fetch_per_version_metadata(ctx.executor, ctx.gui, params.game_version,
                                                      hosts.fabric_meta_base);
    if (asked.cancel) {
        // Dropping the task stops the creation, a running installer included.
        create_task.reset();
        create_status = CreateStatus::None;
    }
    // A second click is ignored while a creation runs, and without the loaded manifest there is
    // nothing to look the game version up in. As cancel is handled first, both flags in one frame
    // drop the old task and start a new one.
    if (asked.create && !create_task && all_versions_metadata.value) {
        auto launcher_dir = ctx.config.get_launcher_dir();
        if (!launcher_dir) {
            new_instance_log()->error("Error creating instance:\n{}", launcher_dir.error().debug());
            create_status = CreateStatus::Error;
            return;
        }
        // The task gets copies of everything: the user can go on editing params while it runs, and
        // taken_names is a span over storage that belongs to the caller.
        create_task = panel::start_task<Result<shared::version::version_manifest::VersionInfo>>(
            ctx.executor, ctx.gui,
            [manifest = all_versions_metadata.value->vanilla_manifest, p = params,
             taken = std::vector<std::string>(taken_names.begin(), taken_names.end()),
             dir = std::move(*launcher_dir), hosts = hosts](std::stop_token stop) {
                return create_new_instance(manifest, p.game_version, p.loader_name,
                                           p.loader_version, p.instance_name, taken, dir, hosts,
                                           std::move(stop));
            });
    }
    if (asked.retry_all || asked.fetch_per_version || asked.create) ctx.request_repaint();
}

std::optional<shared::version::version_manifest::VersionInfo>
NewInstanceState::take_new_instance() {
    auto outcome = panel::poll(create_task);
    if (!outcome) return std::nullopt;
    auto* finished = outcome->finished();
    // A creation that ended without a result is no error, so the window shows none.
    if (!finished) {
        create_status = CreateStatus::None;
        return std::nullopt;
    }
    // On failure the window stays open with its values untouched, so the user sees the status and
    // can try again.
    if (!*finished) {
        new_instance_log()->error("Error creating instance:\n{}", finished->error().debug());
        create_status = shared::utils::is_connect_error(finished->error()) ? CreateStatus::Offline
                                                                           : CreateStatus::Error;
        return std::nullopt;
    }
    show_new_instance_window = false;
    create_status = CreateStatus::None;
    return std::move(**finished);
}

Result<shared::version::version_manifest::VersionInfo> create_new_instance(
    shared::version::version_manifest::VersionManifest manifest, std::string game_version,
    std::string loader, std::string loader_version, std::string instance_name,
    std::vector<std::string> taken_names, std::filesystem::path launcher_dir,
    const LoaderHosts& hosts, std::stop_token stop) {
    auto info = TRY(shared::utils::get_vanilla_version_info(manifest, game_version));

    lg::generator::VersionGeneratorPtr generator;
    if (loader == "Vanilla") {
        // A leftover loader version isn't an error: the plain game is created and the value is
        // only logged as ignored.
        if (!loader_version.empty())
            new_instance_log()->warn("Ignoring loader version for vanilla version");
        generator = std::make_unique<lg::vanilla::VanillaGenerator>(instance_name, std::move(info));
    } else if (loader == "Fabric") {
        // Held by its concrete type until meta_base is set, because `generator` points to the
        // common base. The Forge branch does the same for its hosts and installer options.
        auto g = std::make_unique<lg::fabric::FabricGenerator>(instance_name, std::move(info),
                                                               loader_version);
        g->meta_base = hosts.fabric_meta_base;
        generator = std::move(g);
    } else if (loader == "Forge" || loader == "NeoForge") {
        // Forge and NeoForge share one generator and differ here only in the enum value passed to
        // it.
        auto g = std::make_unique<lg::forge::ForgeGenerator>(
            instance_name, std::move(info), loader_version, shared::progress::no_progress_bar(),
            loader == "Forge" ? lg::forge::Loader::Forge : lg::forge::Loader::NeoForge);
        g->hosts = hosts.forge;
        g->installer = hosts.installer;
        generator = std::move(g);
    } else {
        return fail(Error::message("Unknown loader"));
    }
    // The name becomes the extra metadata's file name and, later, the instance's
    // directory: refused before any file is written.
    TRY(shared::paths::check_component(instance_name));
    // The names are those known when the task was started, not a live list.
    TRY(shared::names::check_name_free(instance_name, taken_names));

    // The version comes first because the later steps use its results: extra_libs_paths goes into
    // the extra metadata and metadata into the manifest entry.
    auto generated = TRY(generator->generate(launcher_dir, stop));
    generator.reset();

    TRY(shared::generate::extra::ExtraMetadataGenerator{
        .name = instance_name,
        .extra_libs_paths = std::move(generated.extra_libs_paths),
        .include_config = std::nullopt,
        .recommended_xmx = std::nullopt,
        .auth_backend = std::nullopt,
    }
            .generate(launcher_dir, stop));

    // Reached only when both generators succeeded, so a failed creation yields no entry. Only
    // extra_libs_paths was moved out of `generated` above, so its metadata is still intact.
    return shared::generate::manifest::get_version_info(generated.metadata, launcher_dir,
                                                        instance_name, std::nullopt, {}, stop);
}

std::vector<LoaderOffer> loader_offers(const AllVersionsMetadata& all,
                                       const PerVersionMetadata& per_version,
                                       const std::string& game_version) {
    std::vector<LoaderOffer> offers;
    // For versions 3, 2 and 1 with 3 as latest and 2 as recommended, the texts are "3 (latest)",
    // "2 (recommended)" and "1", and the default is 2. If 3 is both, it shows as "3 (latest)" and
    // is the default.
    const auto offer = [&](std::string name, std::vector<std::string> versions,
                           std::optional<std::string> recommended = std::nullopt,
                           std::optional<std::string> latest = std::nullopt) {
        if (versions.empty()) return;
        LoaderOffer& o = offers.emplace_back();
        o.name = std::move(name);
        // One text is added per version, in the same order, so an index into `shown` is also valid
        // for `versions`.
        for (const std::string& v : versions) {
            // When both name one version, it is the latest.
            if (latest && v == *latest)
                o.shown.push_back(fmt::format("{} ({})", v, "latest"));
            else if (recommended && v == *recommended)
                o.shown.push_back(fmt::format("{} ({})", v, "recommended"));
            else
                o.shown.push_back(v);
        }
        // Must come before `versions` is moved away on the next line; front() relies on the check
        // for an empty list above.
        o.default_version = recommended ? *recommended : latest ? *latest : versions.front();
        o.versions = std::move(versions);
    };
    // The Fabric list isn't filtered by game_version here, so per_version must have been fetched
    // for that same version.
    std::vector<std::string> fabric;
    for (auto v : per_version.fabric_versions.get_versions()) fabric.emplace_back(v);
    offer("Fabric", std::move(fabric));
    offer("Forge", all.forge_maven_metadata.get_matching_versions(game_version),
          all.forge_promotions.get_latest_version(game_version, "recommended"),
          all.forge_promotions.get_latest_version(game_version, "latest"));
    // Like Fabric, NeoForge passes no promoted versions, so its texts are unmarked and its default
    // is the first in the list.
    offer("NeoForge", all.neoforge_maven_metadata.get_matching_versions(game_version));
    return offers;
}

BackgroundTask<Result<PerVersionMetadata>> fetch_per_version_metadata(
    const panel::Executor& executor, const GuiHandle& gui, std::string game_version,
    std::string fabric_meta_base) {
    // The lambda names its return type because TRY returns an error from it while the normal path
    // returns a PerVersionMetadata.
    return panel::start_task<Result<PerVersionMetadata>>(
        executor, gui,
        [version = std::move(game_version),
         base = std::move(fabric_meta_base)](std::stop_token stop) -> Result<PerVersionMetadata> {
            return PerVersionMetadata{
                TRY(lg::fabric::FabricVersionsMeta::fetch(version, base, std::move(stop)))};
        });
}

}  // namespace launcher::app::new_instance_state
