// The process's own argument vector, declared from its documented signature for the macOS
// syntax check.
#pragma once

extern "C" {
char*** _NSGetArgv(void);
int* _NSGetArgc(void);
}
