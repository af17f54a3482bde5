/*
 * Shows the "checking" text and, from the second call of ui on, clears the public flag that its
 * owner watches.
 */
#include "launcher/update_app/app.hpp"

#include "launcher/app/widgets.hpp"

namespace launcher::update_app::app {

UpdateApp::UpdateApp(launcher::app::GuiHandle gui, lang::Lang lang)
    : gui_(std::move(gui)),
      lang_(lang),
      progress_bar_(std::make_shared<launcher::app::GuiProgressBar>(gui_)) {
    // 1048576 is 1024 * 1024, the bytes in one MB.
    progress_bar_->set_unit({"MB", 1048576});
}

void UpdateApp::ui() {
    namespace widgets = launcher::app::widgets;
    widgets::label(lang::LangMessage(lang::LangMessage::Kind::CheckingForUpdates).to_string(lang_));
    // One frame of "checking", then the build counts as current.
    if (shown_) {
        still_updating = false;
    } else {
        shown_ = true;
        // Asks for another frame, because only a second call of ui clears still_updating.
        if (gui_) gui_->request_repaint();
    }
}

}  // namespace launcher::update_app::app
