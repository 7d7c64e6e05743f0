// The shared library's entry: process attach when the library is loaded and
// process detach when it is unloaded or the process ends. Thread attach and
// detach are the lazy per-thread state of the library (ComInternal.h).
//
// Runs once per process; must never throw or exit: a failed attach leaves the
// library unusable and every call then reports a code.
#include "ComInternal.h"

#include <cstdio>

__attribute__((constructor)) static void nxComLoad() {
    if (!NxProcessAttach()) std::fputs("NxCom3x: the shared area \"HeadRam\" cannot be mapped\n", stderr);
}

__attribute__((destructor)) static void nxComUnload() { NxProcessDetach(); }
