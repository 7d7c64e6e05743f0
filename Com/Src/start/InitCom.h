// Library start-up and shut-down: what the start-up module (InitCom*.cpp,
// Mix.cpp) offers the rest of the library and the tools, and the steps of
// later modules it calls. Each step below has a stand-in body in
// InitCom_seams.cpp, defined weak: the module that owns the step defines it
// under the same name and signature and its definition replaces the stand-in.
//
// Callers: process attach and detach (exit_board), the stand-in programs, the
// tests and nxprobe. Never: call a step of a later module other than through
// these names.
#pragma once

#include "ComInternal.h"

#include <string>

// ---- steps of later modules (stand-ins in InitCom_seams.cpp) -----------------

// Shared-area descriptor and board detection; the memory latch.
u32 InitPromsStruct(u32 retainStatus, u32 detectBoard);
void InitMemoryLatch();
// Board step: CN start-up signal, shared definition database, board
// variables, system-error ring, I/O.
void InitCNInit();
u32 InstallSharedDbase(u32 mode, u32 withRetain, const char* file);
u32 init_board_vars();
void ConnectSysErrHand();
u32 InitIO();
// Default client channels of the remote services (0), flash (5) and the file
// system (1): each opens its channel and stores its id in s_ram.
u32 InstallKRas();
u32 InstallKProgFlash();
u32 InstallRemoteFileSystem();
u32 HostCloseFileSystem();
// The modem's connection time-out, ms (0 without a modem).
u32 ModemConnTimeout();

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
// Starts a server program: first by its name (the working directory, then
// the folders of PATH), then from the second-try folder when the file was not
// found. 0, or the spawn's error.
u32 startServerProgram(const char* program, const std::string& argument);
// Where the program would be found, or empty (tools and tests).
std::string findServerProgram(const char* program);

// The process is the channel server of this start-up (tests).
bool isApplicationServer();
