// Library start-up and shut-down: what the start-up module (InitCom*.cpp,
// Mix.cpp) offers the tools and the tests. Each step of the start-up is a
// plain call into the module that owns it (InitCom.cpp includes their
// headers); nothing here is meant for the modules the start-up calls.
//
// Callers: process attach and detach (exit_board), the server programs, the
// stand-in programs, the tests and nxprobe.
#pragma once

#include "ComInternal.h"

#include <string>

// ---- start-up ------------------------------------------------------------------

// The channel server's default channels (0, 5, 1, 41), first failure stops.
u32 InitDefaultChannel();
u32 InstallApplicationServer(u32 channelType);
u32 InstallPcLrbServer();
u32 InitBoard(const char* file, u32 mode);
u32 OpenBoard(const char* file, u32 mode);

// Program names of the two servers (release build) and the folder of the
// second try ("C:\Nerix\Exe\").
extern const char kChannelServerProgram[];
extern const char kLrbServerProgram[];
// Starts a server program found by findServerProgram, with the start mark in
// its environment. 0, or the spawn's error.
u32 startServerProgram(const char* program, const std::string& argument);
// The start mark: NX_SERVER_START="NAMESPACE:PID" (PID: the starting
// process) in the environment of a server program the library starts, and
// nowhere else. startedByLibrary() is the server program's check of it: the
// mark names this namespace and a starter that is this process's parent. A
// server program started by hand has no mark (or one naming another process)
// and refuses to run.
bool startedByLibrary();
// The channel server program's wait, before it attaches, for the start gate
// its starter opens (at once, or once the area is built afresh when the
// predecessor was still closing); bounded by the starter's own waits. False
// when the gate stayed closed: the program ends without attaching.
bool awaitServerStartGate();
// Where the program would be found, or empty (tools and tests): the folder
// of the loaded library (of the program it is linked into), the bin folder of
// an installation beside that lib folder, then NX_BIN, the working directory,
// the folders of PATH, and the second-try folder.
std::string findServerProgram(const char* program);
// Tests: the library's folder as the search sees it (null: the real one; an
// empty text: none).
void setServerSearchLibraryFolder(const std::string* folder);

// The server programs' wait for their exit request (lrb: the LRB refresh
// server's): true as soon as it is set, false after timeoutMs without it or
// after wakeServerExitWait (a signal's clean end).
bool waitServerExitRequest(bool lrb, u32 timeoutMs);
void wakeServerExitWait(bool lrb);
// The handle of the event that wakes that wait, opened now (Win::setEvent on
// it takes no lock).
Win::Handle serverExitWakeEvent(bool lrb);
// A server program (lrb: the LRB refresh server) that finds no live program
// of the control attached beside it (they all died without their detach):
// their attaches are given back and its exit request set, true.
bool serverOutlivedItsPrograms(bool lrb);

// The remote file system and the default channels closed with the CN (each
// wait bounded by the channel close time-out): exit_board does it in the last
// process; the channel server stopped by a signal does it first whoever is
// left, since the link ends with it.
void closeDefaultChannels();

// The process is the channel server of this start-up (tests).
bool isApplicationServer();
