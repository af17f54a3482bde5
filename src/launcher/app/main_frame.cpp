// The main screen, every frame, in this fixed order.
#include "launcher/app/launcher_app.hpp"

namespace launcher::app::launcher_app {

void LauncherApp::main_screen() {
    apply_top_bar_intents();  // the top bar's clicks of this frame
    take_store_change();      // a finished store change; the next one starts
    take_manifest();          // 1. a finished manifest fetch
    take_provision_result();  // 2. a finished packwiz provisioning
    provision_selected();     // 3. a stored packwiz instance is compared with its pack
    take_new_instance();      // 4. a created instance
    render_instance_row();    // 5. the instance row
    apply_instance_row_intents();
    //                            6. the account panel's update comes with it
    render_status_lines();  // 7. the status line and the sync windows
    //                            8. the account row comes with the account panel
    take_sync_result();          // the sync's end, whatever is selected now
    update_selected_instance();  // 9. metadata, the launch request
    render_launch_area();        // 10. the launch area
}

}  // namespace launcher::app::launcher_app
