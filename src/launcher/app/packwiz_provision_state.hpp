// The packwiz provisioning panel's state, as the main screen reads it.
//
// The provisioning task itself comes with that panel; until then none ever runs.
#pragma once

#include <optional>
#include <set>
#include <string>

namespace launcher::app::packwiz_provision_state {

struct PackwizProvisionState {
    bool provisioning = false;  // a provisioning task exists
    std::set<std::string> attempted;
    std::optional<std::string> error;
};

}  // namespace launcher::app::packwiz_provision_state

namespace launcher::app {
using packwiz_provision_state::PackwizProvisionState;
}
