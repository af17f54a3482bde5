/*
 * Polls the root window's direct children by title until one is viewable or the limit passes, then
 * posts it a close request over the same display connection. That connection is opened and closed
 * within the call. A true result means a window was found and the request issued, not that the
 * window has closed.
 */
#include "x11_window.hpp"

#include <optional>
#include <string>
#include <thread>

#include <X11/Xlib.h>

namespace x11_window {

namespace {

std::optional<::Window> find_shown(::Display* x, const char* title) {
    ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned int n = 0;
    std::optional<::Window> found;
    if (!XQueryTree(x, root, &root, &parent, &children, &n)) return std::nullopt;
    for (unsigned int i = 0; i < n && !found; ++i) {
        char* name = nullptr;
        XWindowAttributes attrs;
        if (XFetchName(x, children[i], &name) && name != nullptr) {
            // A window that is created but not yet mapped is passed over, so polling continues
            // until it is viewable.
            if (std::string(name) == title && XGetWindowAttributes(x, children[i], &attrs) &&
                attrs.map_state == IsViewable)
                found = children[i];
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

bool close_when_shown(const char* title, std::chrono::milliseconds settle,
                      std::chrono::seconds limit) {
    ::Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<::Window> window;
    // The search comes before the clock check, so even a zero limit gets one look.
    while (!(window = find_shown(x, title)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (window) {
        // This pause comes on top of the limit.
        std::this_thread::sleep_for(settle);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = *window;
        event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, *window, False, NoEventMask, &event);
        // Xlib buffers requests, so this pushes the event out.
        XFlush(x);
    }
    XCloseDisplay(x);
    return window.has_value();
}

}  // namespace x11_window
