// Names that become one directory each (instances, their extra metadata files), and
// when two of them are one directory on the target's volumes.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "shared/base/error.hpp"

namespace shared::names {

// `name` is one directory with `taken` on a case-insensitive volume (macOS's
// default): "Foo" when "foo" exists, or the same name again.
struct NameTaken {
    std::string name;
    std::string taken;
};
std::string error_display(const NameTaken& e);
std::string error_debug(const NameTaken& e);

// Refuses `name` when one of `taken` names the same directory (text::fold_case);
// the first such is named in the error.
[[nodiscard]] Status check_name_free(std::string_view name, std::span<const std::string> taken);

}  // namespace shared::names
