// Plays the window manager's part for tests on a virtual display (no window
// manager runs there): finds a window and asks it to close.
#pragma once

#include <chrono>

namespace x11_window {

// Waits up to `limit` for a shown top-level window titled `title` on $DISPLAY,
// then sends it WM_DELETE_WINDOW, as a window manager does when the user closes
// it. False when no such window showed.
bool close_when_shown(const char* title, std::chrono::milliseconds settle,
                      std::chrono::seconds limit);

}  // namespace x11_window
