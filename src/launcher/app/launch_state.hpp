// The launch request of the main screen.
//
// For now the request and the download-and-launch button; starting and watching the
// game come with the launch panel.
#pragma once

#include "launcher/lang.hpp"

namespace launcher::app::launch_state {

struct LaunchState {
    bool launch_requested = false;  // the DownloadAndLaunch button
    bool auto_launch = false;       // the command line's launch flag

    // While the instance or Java is not ready: 0 nothing, 1 a download-and-launch
    // request was made, 2 the request was cancelled.
    int render_download_ui(lang::Lang lang, bool disabled);
    // While the instance is ready to play.
    void render_ui(lang::Lang lang);
};

}  // namespace launcher::app::launch_state

namespace launcher::app {
using launch_state::LaunchState;
}
