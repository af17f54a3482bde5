// What the macOS C library adds to the headers this machine also has, declared from the
// documented signatures and included before every source of the macOS syntax check.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
// <stdio.h>
int renamex_np(const char* from, const char* to, unsigned int flags);
#ifdef __cplusplus
}
#endif
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004
// <spawn.h>
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000
