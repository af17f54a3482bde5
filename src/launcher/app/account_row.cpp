// The main screen's account steps: the sign-in result and the account row.
#include "launcher/app/launcher_app.hpp"

namespace launcher::app::launcher_app {

std::optional<auth_state::AuthBackend> LauncherApp::required_auth_backend() const {
    if (!config.selected_instance_name) return std::nullopt;
    const auto record = selected_instance();
    const auto metadata = metadata_state.get_version_metadata(config);
    return auth_state::required_backend(metadata.get(), record ? &*record : nullptr);
}

void LauncherApp::take_auth_result() {
    auth_state.update(context(), required_auth_backend());
}

void LauncherApp::render_account_row() {
    const auto required = required_auth_backend();
    auth_state.check_chosen_account(context(), required);
    auth_state.render_ui(lang(), config, required);
    auth_state.apply_intents(context(), required);
}

}  // namespace launcher::app::launcher_app
