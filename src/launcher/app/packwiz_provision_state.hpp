// The packwiz provisioning panel: asks a pack whether its index changed and, when the
// instance is new or the pack changed, builds the instance afresh in the background.
// The frame stores a built instance and records the outcome here.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "launcher/app/panel.hpp"
#include "launcher/ui/background_task.hpp"
#include "launcher/version/instance_storage.hpp"
#include "shared/packwiz/build.hpp"
#include "shared/version/extra_version_metadata.hpp"

namespace launcher::app::packwiz_provision_state {

using shared::packwiz::build::PackwizInstance;
using shared::version::extra_version_metadata::AuthBackend;
using version::instance_storage::LocalInstance;

struct Outcome {
    // The pack is unchanged, or unreachable while a stored copy exists.
    struct Unchanged {};
    struct Provisioned {
        PackwizInstance instance;
    };
    // The failure's display text.
    struct Failed {
        std::string text;
    };
    std::variant<Unchanged, Provisioned, Failed> value;
};

struct ProvisionResult {
    std::string name;
    std::string url;  // the pack URL that was used
    std::optional<std::string> recommended_xmx;
    Outcome outcome;
    std::optional<AuthBackend> auth_backend;
};

// The sign-in backend and heap size an instance asks for: the manifest entry's values
// win over the ones stored with a provisioned pack, each on its own.
std::pair<std::optional<AuthBackend>, std::optional<std::string>> server_overrides(
    const LocalInstance& instance);

// What one run works with; it owns copies of all of it.
struct ProvisionRun {
    std::string name;
    std::string url;
    std::optional<std::string> stored_index_hash;  // present: a stored copy exists
    std::filesystem::path launcher_dir;
    std::optional<AuthBackend> auth_backend;
    std::optional<std::string> recommended_xmx;
    // The names of the store's other instances; the build refuses one that would
    // share a directory with them.
    std::vector<std::string> other_names;
    shared::packwiz::build::Hosts hosts;
};

// The task body. Never fails: every failure becomes Outcome::Failed, logged with its
// causes, except a lost connection while a stored copy exists, which is silent.
ProvisionResult provision(ProvisionRun run, std::stop_token stop = {});

struct PackwizProvisionState {
    std::optional<BackgroundTask<ProvisionResult>> task;
    // Names whose provisioning finished since start or since the last clear.
    std::set<std::string> attempted;
    // The last failure, with the pack it belongs to; shown only while that pack's
    // instance is selected.
    struct Error {
        std::string name;
        std::string text;
    };
    std::optional<Error> error;
    // Where builds fetch the game manifest and loaders from; tests point it at fakes.
    shared::packwiz::build::Hosts hosts{};

    // Starts a provisioning of `instance` when one is due. `other_names`: the names
    // of the store's other instances.
    void maybe_start(const panel::Context& ctx, const LocalInstance& instance,
                     std::vector<std::string> other_names);
};

}  // namespace launcher::app::packwiz_provision_state

namespace launcher::app {
using packwiz_provision_state::PackwizProvisionState;
}
