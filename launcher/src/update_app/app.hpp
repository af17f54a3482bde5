// The updater phase's state.
//
// Until the self-update is built, it stands in for it: it shows that it checks
// for updates for one frame and then reports the build as current, so the
// window goes on to the launcher phase.
#pragma once

#include "launcher/app/gui_context.hpp"
#include "launcher/app/progress_bar.hpp"
#include "launcher/lang.hpp"

namespace launcher::update_app::app {

class UpdateApp {
  public:
    UpdateApp(launcher::app::GuiHandle gui, lang::Lang lang);

    // The updater window's content; clears still_updating when the window may
    // go on to the launcher phase.
    void ui();

    // True until the build is known to be current or the user leaves the updater.
    bool still_updating = true;

  private:
    launcher::app::GuiHandle gui_;
    lang::Lang lang_;
    launcher::app::progress_bar::GuiProgressHandle progress_bar_;
    bool shown_ = false;
};

}  // namespace launcher::update_app::app

namespace launcher::update_app {
using app::UpdateApp;
}
