// libproc, as far as the receiver uses it: a process's name by its id. Written from Apple's
// documentation for the Linux type-check; see tests/macos_api/README.md.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the name of process `pid` into `buffer`; returns its length, or 0 or less on failure.
int proc_name(int pid, void* buffer, uint32_t buffersize);

#ifdef __cplusplus
}
#endif
