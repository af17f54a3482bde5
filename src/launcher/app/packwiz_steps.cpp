// The main screen's packwiz steps: taking a finished provisioning, starting one for
// the selected instance, and what follows once a built instance is stored.
#include <algorithm>

#include "launcher/app/launcher_app.hpp"

namespace launcher::app::launcher_app {

namespace {

using Outcome = packwiz_provision_state::Outcome;

bool has_pack_url(const LocalInstance& instance) {
    return instance.version_info.packwiz_url ||
           (instance.packwiz_index_hash && instance.manifest_url);
}

// The names a build must not share a directory with; its own record it replaces.
std::vector<std::string> other_names(const InstanceStorage& store, const std::string& name) {
    std::vector<std::string> out;
    for (const LocalInstance& r : store.instances)
        if (r.get_name() != name) out.push_back(r.get_name());
    return out;
}

}  // namespace

bool LauncherApp::provisioning() const {
    const auto adds_pack = [](const StoreChange& c) {
        return c.kind == StoreChange::Kind::AddPackwiz;
    };
    return packwiz_provision_state.task ||
           (store_task && store_task_kind == StoreChange::Kind::AddPackwiz) ||
           std::any_of(store_changes.begin(), store_changes.end(), adds_pack);
}

void LauncherApp::take_provision_result() {
    auto outcome = panel::poll(packwiz_provision_state.task);
    if (!outcome) return;
    packwiz_provision_state::ProvisionResult* result = outcome->finished();
    if (result == nullptr) return;
    packwiz_provision_state.attempted.insert(result->name);
    if (auto* failed = std::get_if<Outcome::Failed>(&result->outcome.value)) {
        packwiz_provision_state.error =
            PackwizProvisionState::Error{result->name, std::move(failed->text)};
        return;
    }
    auto* built = std::get_if<Outcome::Provisioned>(&result->outcome.value);
    if (built == nullptr) return;
    // A sync of the old build would mark the new one as complete.
    instance_sync_state.cancel_sync_of(result->name);
    metadata_state.metadata_cache.clear();
    StoreChange change{StoreChange::Kind::AddPackwiz, result->name, {}};
    change.packwiz = {.version_info = std::move(built->instance.version_info),
                      .manifest_url = std::move(result->url),
                      .packwiz_index_hash = std::move(built->instance.index_hash),
                      .packwiz_auth_backend = std::move(result->auth_backend),
                      .packwiz_recommended_xmx = std::move(result->recommended_xmx)};
    queue_store_change(std::move(change));
}

void LauncherApp::packwiz_stored() {
    metadata_state.metadata_cache.clear();
    instance_sync_state.sync_status = SyncStatus::NotSynced;
    set_metadata_task();
}

void LauncherApp::provision_selected() {
    const auto instance = selected_instance();
    // A pack named only by a manifest entry waits for a download-and-launch request.
    if (!instance || instance->version_info.packwiz_url || !has_pack_url(*instance)) return;
    packwiz_provision_state.maybe_start(context(), *instance,
                                        other_names(instance_storage, instance->get_name()));
}

void LauncherApp::provision_for_launch_request() {
    const auto instance = selected_instance();
    if (!instance || !has_pack_url(*instance)) return;
    // The pack is asked again, whatever an earlier attempt gave.
    packwiz_provision_state.attempted.clear();
    packwiz_provision_state.maybe_start(context(), *instance,
                                        other_names(instance_storage, instance->get_name()));
}

}  // namespace launcher::app::launcher_app
