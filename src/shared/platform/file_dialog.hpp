// The system's file-open dialog: GTK 3 on Linux, NSOpenPanel on macOS.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "shared/base/error.hpp"

namespace shared::platform {

// Shows a modal dialog titled `title` for one existing file (no filter, no starting
// folder) and waits until it closes. The chosen file, or none when the user
// cancelled. An error when no dialog can be shown (no display). Call it from the
// thread that runs the window; the toolkit is set up on the first call.
[[nodiscard]] Result<std::optional<std::filesystem::path>> choose_file(std::string_view title);

}  // namespace shared::platform
