#include "launcher/app/new_instance_state.hpp"

#include <map>
#include <memory>

#include "shared/generate/extra.hpp"
#include "shared/generate/manifest.hpp"
#include "shared/loader_generator/fabric.hpp"
#include "shared/loader_generator/forge.hpp"
#include "shared/loader_generator/vanilla.hpp"
#include "shared/loader_generator/vanilla_lookup.hpp"
#include "shared/logs.hpp"
#include "shared/names.hpp"
#include "shared/paths.hpp"
#include "shared/progress.hpp"

namespace launcher::app::new_instance_state {

namespace {

namespace lg = shared::loader_generator;
using shared::Error;
using shared::fail;
using shared::Result;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = shared::logs::get("launcher::app::new_instance_state");
    return l;
}

}  // namespace

Result<shared::version::version_manifest::VersionInfo> create_new_instance(
    shared::version::version_manifest::VersionManifest manifest, std::string game_version,
    std::string loader, std::string loader_version, std::string instance_name,
    std::vector<std::string> taken_names, std::filesystem::path launcher_dir,
    const LoaderHosts& hosts, std::stop_token stop) {
    auto info = TRY(shared::utils::get_vanilla_version_info(manifest, game_version));

    lg::generator::VersionGeneratorPtr generator;
    if (loader == "Vanilla") {
        if (!loader_version.empty()) log()->warn("Ignoring loader version for vanilla version");
        generator = std::make_unique<lg::vanilla::VanillaGenerator>(instance_name, std::move(info));
    } else if (loader == "Fabric") {
        auto g = std::make_unique<lg::fabric::FabricGenerator>(instance_name, std::move(info),
                                                               loader_version);
        g->meta_base = hosts.fabric_meta_base;
        generator = std::move(g);
    } else if (loader == "Forge" || loader == "NeoForge") {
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
    TRY(shared::names::check_name_free(instance_name, taken_names));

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

    return shared::generate::manifest::get_version_info(generated.metadata, launcher_dir,
                                                        instance_name, std::nullopt, {}, stop);
}

BackgroundTask<Result<PerVersionMetadata>> fetch_per_version_metadata(
    const panel::Executor& executor, const GuiHandle& gui, std::string game_version,
    std::string fabric_meta_base) {
    return panel::start_task<Result<PerVersionMetadata>>(
        executor, gui,
        [version = std::move(game_version),
         base = std::move(fabric_meta_base)](std::stop_token stop) -> Result<PerVersionMetadata> {
            return PerVersionMetadata{
                TRY(lg::fabric::FabricVersionsMeta::fetch(version, base, std::move(stop)))};
        });
}

}  // namespace launcher::app::new_instance_state
