// The main screen, every frame, in this fixed order. Each step names the file that holds it:
// the panels' results are joined in frame_steps.cpp and packwiz_steps.cpp, the rows and
// areas drawn in instance_row.cpp, account_row.cpp and status_area.cpp, and the top bar and
// the store changes belong to launcher_app.cpp with the construction.
#include "launcher/app/launcher_app.hpp"

namespace launcher::app::launcher_app {

void LauncherApp::main_screen() {
    apply_top_bar_intents();       //    the top bar's clicks of this frame  launcher_app.cpp
    take_store_change();           //    a finished store change; the next   launcher_app.cpp
    take_manifest();               // 1. a finished manifest fetch           frame_steps.cpp
    take_provision_result();       // 2. a finished packwiz provisioning     packwiz_steps.cpp
    provision_selected();          // 3. a stored packwiz instance checked   packwiz_steps.cpp
    take_new_instance();           // 4. a created instance                  frame_steps.cpp
    render_instance_row();         // 5. the instance row                    instance_row.cpp
    apply_instance_row_intents();  //    its clicks                          instance_row.cpp
    take_auth_result();            // 6. a finished sign-in                  account_row.cpp
    render_status_lines();         // 7. the status line, the sync windows   status_area.cpp
    render_account_row();          // 8. the account row and its windows     account_row.cpp
    take_sync_result();            //    the sync's end, whatever is chosen  frame_steps.cpp
    take_java_results();           //    the Java check's and download's     frame_steps.cpp
    update_selected_instance();    // 9. metadata, the launch request        frame_steps.cpp
    render_launch_area();          // 10. the launch area                    status_area.cpp
}

}  // namespace launcher::app::launcher_app
