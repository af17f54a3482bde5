// What a launcher built in a test talks to when the test serves nothing: the
// new-instance window's documents, which load at start, come from a port nobody
// listens on, so no test reaches a real service. Header-only, for the launcher's tests.
#pragma once

#include <string>

#include "launcher/app/launcher_app.hpp"
#include "support/fake_server.hpp"

namespace test_support {

inline launcher::app::new_instance_state::LoaderHosts offline_loader_hosts() {
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
    launcher::app::new_instance_state::LoaderHosts hosts;
    hosts.game_manifest_url = base + "/mc/game/version_manifest_v2.json";
    hosts.fabric_meta_base = base;
    hosts.forge = {base, base, base};
    hosts.installer.java_search = {};
    hosts.installer.java_download.api_base = base;
    return hosts;
}

inline launcher::app::launcher_app::Services offline_services() {
    launcher::app::launcher_app::Services services;
    services.new_instance = offline_loader_hosts();
    return services;
}

}  // namespace test_support
