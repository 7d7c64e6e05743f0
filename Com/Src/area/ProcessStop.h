// The shut-down of a program ended by a stop signal (SIGTERM, SIGINT): the
// stop's own thread detaches the library and then ends the process with the
// signal. A thread of the program that begins its own shut-down meanwhile
// (exit_board, the detach) would run beside that detach: it waits instead.
#pragma once

// Returns at once unless a stop signal's detach runs; then waits for the
// process to end, at most two seconds (the detach's own bound is under one).
void waitForStopDetach();
