// Which system's branch the platform code takes. VORN_TARGET_MACOS is 1 on macOS; the macOS
// syntax check sets VORN_CHECK_MACOS to parse the macOS branches on another system, while
// the libraries' own headers keep seeing the system they are on.
#pragma once

#if defined(__APPLE__) || defined(VORN_CHECK_MACOS)
#define VORN_TARGET_MACOS 1
#else
#define VORN_TARGET_MACOS 0
#endif
