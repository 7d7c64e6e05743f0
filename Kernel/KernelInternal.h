// Pieces the kernel stand-in's own files share: name handling of counted
// strings, the dispatcher-object kinds and the futex waits under them, and
// the object registry of thread objects.
//
// Callers: Kernel/Kernel_*.cpp only. Never: seen by a driver.
#pragma once

#include "NtKernel.h"
#include "NxTypes.h"

#include <string>

namespace Kern {

// Dispatcher object kinds (DISPATCHER_HEADER::Type).
enum ObjectKind : u8 {
    kKindNotificationEvent = 0,
    kKindSynchronizationEvent = 1,
    kKindSemaphore = 5,
    kKindThread = 6,
};

// The counted string as text (UTF-16/32 code units below 0x80 kept, others
// as '?'), at most Length bytes of Buffer read.
std::string narrow(PCUNICODE_STRING s);
std::string lower(std::string s);
std::wstring widen(const std::string& s);

// Monotonic time in 100 ns units (the interrupt time).
u64 interruptTime100ns();
// Absolute monotonic deadline in 100 ns units for a kernel time-out value
// (see NtKernel.h invariant 4); false for "for ever".
bool deadlineOf(const LARGE_INTEGER* timeout, u64* deadline100ns);

// Blocks while *word == expected, until woken or past the deadline (null:
// no deadline). Spurious returns are allowed.
void futexWait(volatile LONG* word, LONG expected, const u64* deadline100ns);
void futexWakeAll(volatile LONG* word);
void futexWake(volatile LONG* word, int count);

// Debug trace line (stderr when NX_KDEBUG is set).
void trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Kern
