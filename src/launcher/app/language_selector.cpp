/*
 * Draws the two-language combo and maps the chosen index back to a language, keeping no state of
 * its own.
 */
#include "launcher/app/language_selector.hpp"

#include <string>
#include <vector>

#include "launcher/ui/widgets.hpp"

namespace launcher::app::language_selector {

std::optional<lang::Lang> LanguageSelector::render_ui(lang::Lang current) const {
    using M = lang::LangMessage::Kind;
    const auto name = [](lang::Lang l) { return lang::LangMessage(M::LanguageName).to_string(l); };
    const std::vector<std::string> items{name(lang::Lang::English), name(lang::Lang::Russian)};
    // Index 0 is English and 1 is Russian, matching the order of items and the mapping back below.
    int index = current == lang::Lang::English ? 0 : 1;
    if (!widgets::combo("language", "🌐 " + name(current), items, index)) return std::nullopt;
    const lang::Lang picked = index == 0 ? lang::Lang::English : lang::Lang::Russian;
    // Picking the current language again counts as no change.
    if (picked == current) return std::nullopt;
    return picked;
}

}  // namespace launcher::app::language_selector
