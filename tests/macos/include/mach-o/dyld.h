// The running executable's path, declared from its documented signature for the macOS
// syntax check.
#pragma once

#include <cstdint>

extern "C" int _NSGetExecutablePath(char* buf, std::uint32_t* bufsize);
