/*
 * Folds the letter case of a proposed name and of each name in use, compares the results, and
 * words the refusal one way for an exact repeat and another for a difference in case alone.
 */
#include "shared/base/names.hpp"

#include <fmt/format.h>

#include "shared/base/text.hpp"

namespace shared::names {

std::string error_display(const NameTaken& e) {
    if (e.name == e.taken) return fmt::format("An instance named \"{}\" already exists", e.name);
    return fmt::format(
        "The name \"{}\" is taken by the instance \"{}\": names that differ only in letter "
        "case are one directory",
        e.name, e.taken);
}

std::string error_debug(const NameTaken& e) {
    return fmt::format("NameTaken {{ name: \"{}\", taken: \"{}\" }}", e.name, e.taken);
}

Status check_name_free(std::string_view name, std::span<const std::string> taken) {
    const std::string key = text::fold_case(name);
    // The first match ends the search; with nothing taken, the loop does not run and the name is
    // free.
    for (const std::string& t : taken)
        if (text::fold_case(t) == key) return fail(NameTaken{std::string(name), t});
    return {};
}

}  // namespace shared::names
