// What the command-line tools that talk to a CN (nxfile, nxflash) share: the
// attach, link start-up and shut-down around one command.
//
// Callers: the tools' main, once per run. Never: leave the library attached
// or the link started on any path.
#pragma once

#include "NxTool.h"

#include <cstdio>

namespace nxtool {

// Attaches, starts the link of channel type `type` and runs body(), which
// returns the exit code; then stops the link and detaches. stdout carries
// body()'s results only: the library's console lines go to stderr. A failed
// attach gives 2 ("TOOL: cannot attach to the shared area" on stderr), a
// failed start-up 2 ("error init_board CODE").
template <class Body>
int runOnBoard(const char* tool, u32 type, Body&& body) {
    if (!nxtool::attach()) {
        std::fprintf(stderr, "%s: cannot attach to the shared area\n", tool);
        return 2;
    }
    nxtool::consoleLinesToStderr();
    int rc = 0;
    const u32 e = init_board(nullptr, type);
    nxtool::endConsoleLine();
    if (e != 0) {
        std::printf("error init_board %u\n", e);
        rc = 2;
    } else {
        rc = body();
    }
    nxtool::endConsoleLine();
    exit_board();
    nxtool::detach();
    std::fflush(stdout);
    return rc;
}

}  // namespace nxtool
