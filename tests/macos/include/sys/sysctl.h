// sysctlbyname, declared from its documented signature for the macOS syntax check (this
// machine's C library has no <sys/sysctl.h>).
#pragma once

#include <cstddef>

extern "C" int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp, void* newp,
                            std::size_t newlen);
