// The marks of the two server programs: whether the channel server of this
// namespace is alive, the wait for its end, and the events that tell each
// server program at once that its exit request was set (and tell the asker
// that the LRB refresh server has seen it).
//
// Callers: the start-up (registration of the channel server, the checks of a
// start-up that finds the server closing or missing, the exit requests), the
// process detach (the mark's release), the transmit path of client processes
// (applicationServerLost, once per packet sent while the watch is armed), the
// server programs (their waits for the exit request).
//
// The channel server owns the named mutex "ApplicationServerMark" from its
// registration to the end of its detach (the LRB refresh server its own); a process that dies owning it leaves
// it abandoned, so "nobody owns it" means "no channel server alive".
// Never: test the mark from the process that owns it; wait for the server's
// end holding the global lock.
#pragma once

#include "NxTypes.h"
#include "Win32.h"

// The channel server takes its mark (at registration) and gives it back (at
// the very end of its detach, after the transport is closed).
void takeApplicationServerMark();
void releaseApplicationServerMarks();

// The LRB refresh server's mark ("LRBServerMark"), the same way: taken after
// its attach, given back at the end of its detach; waitLrbServerGone is the
// wait of SetLRBServerExitRequest for its end.
void takeLrbServerMark();
bool waitLrbServerGone(u32 timeoutMs);

// True when a process other than this one owns the mark now.
bool applicationServerAlive();
// True in the channel server itself, from its registration to the end of
// its detach.
bool isChannelServerProcess();
// Waits until no process owns the mark, at most timeoutMs; false on time-out.
bool waitApplicationServerGone(u32 timeoutMs);

// The attach of a process that died without its detach, given back by the
// process that found it dead (Win_func.cpp).
void dropDeadProcessAttach();

// The watch of a client process over a threaded link: armed after a start-up
// that joined a channel server, disarmed at exit_board. While armed,
// applicationServerLost() says whether that server has gone.
void armApplicationServerWatch(bool armed);
bool applicationServerLost();
// The start-up's way of replacing a channel server that died under a client
// that stays attached (registered at its start-up), and its use: when the
// watch finds the server lost, a new one is started and waited for as a
// start-up waits for it; 0 when it reported a good start (or none was lost).
void setApplicationServerReplacement(u32 (*replace)());
u32 replaceLostApplicationServer();

// The events of the exit requests: set with the request, reset with it.
enum class ServerExit { kApplication, kLrb, kLrbSeen };
void setServerExitEvent(ServerExit which, bool set);
// The event's handle, opened now if it was not: setting it later with
// Win::setEvent takes no lock (a signal handler may).
Win::Handle serverExitEvent(ServerExit which);
// Waits up to timeoutMs for the event (the caller tests its request again).
bool waitServerExitEvent(ServerExit which, u32 timeoutMs);
