/*
 * Decides whether an instance's pack has to be asked again and runs that work in the background.
 * maybe_start picks the URL and copies all that the work needs into a ProvisionRun, so the task
 * reads no panel state while it runs. provision compares the pack's index hash with the stored one
 * before it builds. Whoever takes the result must add its name to attempted, or the next
 * maybe_start begins the same work again.
 */
#include "launcher/app/packwiz_provision_state.hpp"

#include "shared/logs.hpp"
#include "shared/utils/connect_error.hpp"

namespace launcher::app::packwiz_provision_state {

namespace {

std::shared_ptr<spdlog::logger> provision_log() {
    return shared::logs::get("launcher::app::packwiz_provision_state");
}

}  // namespace

std::pair<std::optional<AuthBackend>, std::optional<std::string>> server_overrides(
    const LocalInstance& instance) {
    const auto& info = instance.version_info;
    // An entry that names a backend but no heap size gives the entry's backend with the instance's
    // own heap size.
    return {info.packwiz_auth_backend ? info.packwiz_auth_backend : instance.packwiz_auth_backend,
            info.packwiz_recommended_xmx ? info.packwiz_recommended_xmx
                                         : instance.packwiz_recommended_xmx};
}

ProvisionResult provision(ProvisionRun run, std::stop_token stop) {
    namespace build = shared::packwiz::build;
    // The empty outcome holds the variant's first alternative, Unchanged. The early returns below
    // rely on that.
    ProvisionResult result{.name = run.name,
                           .url = run.url,
                           .recommended_xmx = run.recommended_xmx,
                           .outcome = {},
                           .auth_backend = run.auth_backend};
    // A stopped run's result is never taken: it logs nothing.
    const auto failed = [&](const shared::Error& e, const char* what) {
        if (!stop.stop_requested() && !shared::is_cancelled(e))
            provision_log()->error("{} {}:\n{}", what, run.name, e.debug());
        result.outcome.value = Outcome::Failed{e.display()};
        // The lambda holds result by reference and moves it out, so result must not be read after
        // this call.
        return std::move(result);
    };

    auto fetched = build::fetch_index_hash(run.url, stop);
    if (!fetched) {
        // Offline with a stored copy: the launcher works from that copy.
        if (run.stored_index_hash && shared::utils::is_connect_error(fetched.error()))
            return result;
        return failed(fetched.error(), "Failed to fetch pack.toml for");
    }
    // Without a stored hash the pack counts as new and is built, whatever hash was fetched.
    if (run.stored_index_hash && *run.stored_index_hash == *fetched) return result;

    provision_log()->info("Provisioning packwiz instance {} from {}", run.name, run.url);
    auto built =
        build::generate_packwiz_instance(run.launcher_dir, run.url, run.name, run.other_names,
                                         run.auth_backend, run.recommended_xmx, run.hosts, stop);
    if (!built) return failed(built.error(), "Failed to provision packwiz instance");
    result.outcome.value = Outcome::Provisioned{std::move(*built)};
    return result;
}

void PackwizProvisionState::maybe_start(const panel::Context& ctx, const LocalInstance& instance,
                                        std::vector<std::string> other_names) {
    // A finished task whose outcome has not been taken yet also blocks a new start.
    if (task) return;
    std::string url;
    // The version entry's URL wins. A manifest_url names a pack only when an index hash is stored
    // beside it.
    if (instance.version_info.packwiz_url) {
        url = *instance.version_info.packwiz_url;
    } else if (instance.packwiz_index_hash && instance.manifest_url) {
        url = *instance.manifest_url;
    } else {
        return;
    }
    std::string name = instance.get_name();
    // This keeps repeated calls from asking the same pack again until attempted is cleared.
    if (attempted.contains(name)) return;

    std::filesystem::path launcher_dir = panel::launcher_dir_or_exit(ctx.config);
    auto [auth_backend, recommended_xmx] = server_overrides(instance);
    ProvisionRun run{.name = std::move(name),
                     .url = std::move(url),
                     .stored_index_hash = instance.packwiz_index_hash,
                     .launcher_dir = std::move(launcher_dir),
                     .auth_backend = std::move(auth_backend),
                     .recommended_xmx = std::move(recommended_xmx),
                     .other_names = std::move(other_names),
                     .hosts = hosts};
    // A new run drops the last failure, whichever pack it belonged to.
    error.reset();
    // The body moves its run into provision, so it is good for one call.
    task = panel::start_task<ProvisionResult>(ctx.executor, ctx.gui,
                                              [run = std::move(run)](std::stop_token stop) mutable {
                                                  return provision(std::move(run), std::move(stop));
                                              });
}

}  // namespace launcher::app::packwiz_provision_state
