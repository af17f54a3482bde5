// The Java panel's drawing.
#include "launcher/app/java_state.hpp"
#include "launcher/app/panel.hpp"
#include "launcher/app/ui/widgets.hpp"

namespace launcher::app::java_state {

void JavaState::render_ui(lang::Lang lang) const {
    // The other statuses come with the Java panel.
    if (status == JavaStatus::Checking)
        widgets::label(lang::LangMessage(lang::LangMessage::Kind::CheckingJava).to_string(lang),
                       panel::colours::PROGRESS);
}

}  // namespace launcher::app::java_state
