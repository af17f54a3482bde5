// The window icon, decoded from the PNG built into the executable.
#pragma once

#include "launcher/ui/viewport.hpp"
#include "shared/base/error.hpp"

namespace launcher::utils {

// Sets the built-in icon on the window description; an icon that does not decode
// is an error.
[[nodiscard]] shared::Result<app::ViewportDescription> add_icon(app::ViewportDescription viewport);

}  // namespace launcher::utils
