// What the command-line tools that talk to a CN (nxfile, nxflash) share: the
// attach, link start-up and shut-down around one command, and the text of
// the system's error numbers they report.
//
// Callers: the tools' main, once per run. Never: leave the library attached
// or the link started on any path.
#pragma once

#include "NxCli.h"
#include "NxTool.h"
#include "Win32.h"

#include <cstdio>
#include <string>

namespace nxtool {

// The quoted text of one of the system's error numbers (the PC's, or the
// CN's file system and flash, which answer in the same numbering), with its
// name: ""The system cannot find the path specified." (ERROR_PATH_NOT_FOUND)".
inline std::string systemCodeText(u32 code) {
    Win::SystemErrorText t{};
    if (!Win::systemErrorText(code, &t)) return "\"no text for this number\"";
    return "\"" + std::string(t.text) + "\" (" + t.name + ")";
}

// Attaches, starts the link of channel type `type` and runs body(), which
// returns the exit code; then stops the link and detaches. stdout carries
// body()'s results only: the library's console lines go to stderr. A failed
// attach or start-up is a failure (exit 1) reported on stderr with its code
// and text.
template <class Body>
int runOnBoard(const nxcli::Program& program, u32 type, Body&& body) {
    if (!nxtool::attach()) return nxcli::failureText(program, "cannot attach to the shared area");
    nxtool::consoleLinesToStderr();
    int rc = 0;
    const u32 e = init_board(nullptr, type);
    nxtool::endConsoleLine();
    if (e != 0) {
        rc = nxcli::failure(program, "init_board", e, GetNxComErrorMsg(e), nxtool::startUpFailure(type, e));
    } else {
        rc = body();
    }
    nxtool::endConsoleLine();
    exit_board();
    nxtool::detachForExit();
    std::fflush(stdout);
    return rc;
}

// A channel type argument: 0 to 9, the whole text; false otherwise.
inline bool channelType(const char* text, u32* type) {
    unsigned long long v = 0;
    if (!nxcli::wholeNumber(text, 0, 9, &v)) return false;
    *type = static_cast<u32>(v);
    return true;
}

}  // namespace nxtool
