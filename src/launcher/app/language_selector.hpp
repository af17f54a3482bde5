// The top bar's language combo: each language listed under its own name.
#pragma once

#include <optional>

#include "launcher/lang.hpp"

namespace launcher::app::language_selector {

struct LanguageSelector {
    // Draws the combo; the language picked in this frame when it differs from `current`.
    std::optional<lang::Lang> render_ui(lang::Lang current) const;
};

}  // namespace launcher::app::language_selector

namespace launcher::app {
using language_selector::LanguageSelector;
}
