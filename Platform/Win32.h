// The operating-system layer of the library: named shared memory, named mutexes,
// semaphores and events, waits with time-outs, ticks, paths, processes and
// libraries, with the semantics the library was written against (open-or-create
// by name, abandoned mutexes, auto- and manual-reset events, waits on many).
//
// Callers: every module of Com/, the drivers' host, the stand-in programs.
// Nothing above this layer calls POSIX directly for what it covers.
//
// Namespaces: every name lives in the namespace NX_NS (default "nx"); two
// namespaces never see each other's objects, so tests run in parallel. The first
// process to attach to a namespace that no live process holds wipes whatever a
// crashed run left there; the last process to detach removes everything.
// NX_NS, NX_ROOT and NX_INI are read when a process attaches to its namespace
// (the first call of any function below, or nsAttach()), and read again after
// the process has fully detached.
//
// Never: map a shared object past its end; hand out a raw pointer into the
// named-object area; throw across this interface.
#pragma once

#include "NxTypes.h"

#include <string>
#include <string_view>
#include <vector>

namespace Win {

// An open handle of this process to a named (or unnamed) object. Null is
// invalid. A handle is never shared between processes: each process opens the
// object by name into its own handle.
struct Object;
using Handle = Object*;

// Wait results and time-outs, as the library's callers test them.
constexpr u32 kInfinite = 0xFFFFFFFFu;
constexpr u32 kWaitObject0 = 0;       // + index for waitAny
constexpr u32 kWaitAbandoned = 128;   // + index for waitAny; the mutex is owned all the same
constexpr u32 kWaitTimeout = 258;
constexpr u32 kWaitFailed = 0xFFFFFFFFu;

// Error numbers of lastError().
constexpr u32 kErrorSuccess = 0;
constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kErrorAccessDenied = 5;
constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorNotEnoughMemory = 8;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorAlreadyExists = 183;   // open-or-create found the object
constexpr u32 kErrorTooManyPosts = 298;    // semaphore past its maximum
constexpr u32 kErrorNotOwner = 288;        // release of a mutex not owned
constexpr u32 kErrorBadVersion = 1150;     // an area of another layout version
constexpr u32 kErrorModNotFound = 126;     // loadLibrary found no usable library
constexpr u32 kErrorProcNotFound = 127;    // libraryFunction found no such name

// The error of the last failing call of this thread (0 after a success that
// sets it); setLastError lets callers pass one on.
u32 lastError();
void setLastError(u32 error);

// ---- namespace, paths, settings file --------------------------------------

// Attaches this process to its namespace (idempotent, counted) and detaches it.
// The last detach of the last process of the namespace removes every object
// and mapping of the namespace. Returns 0 or an error number.
u32 nsAttach();
void nsDetach();

const std::string& nsName();     // NX_NS, default "nx"
const std::string& rootDir();    // NX_ROOT, default $HOME/.nxcom
const std::string& iniPath();    // NX_INI, default rootDir()/nxcom.ini

// A Windows path as the library writes it, as a path on this system:
// "C:\Nerix\Exe\x" -> rootDir()/Nerix/Exe/x (any drive letter maps to the
// root), '\' -> '/', a relative path stays relative to the working directory.
std::string hostPath(std::string_view winPath);
bool fileExists(const std::string& hostPathName);

// ---- named shared memory ---------------------------------------------------

// Opens the named mapping, or creates it zero-filled with sizeBytes when it does
// not exist (*created = true). An existing mapping smaller than sizeBytes is
// refused: null, lastError() = kErrorInvalidParameter. Name null: a private
// anonymous mapping.
Handle createMapping(const char* name, u32 sizeBytes, bool* created);
// Opens an existing mapping; null with kErrorFileNotFound when there is none.
Handle openMapping(const char* name);
// Maps the whole mapping read-write; every call gives a new view.
void* mapView(Handle mapping);
u32 mappingSize(Handle mapping);
bool unmapView(void* view);

// ---- named synchronisation objects ----------------------------------------
// create* opens the object when the name exists (lastError() =
// kErrorAlreadyExists, the other arguments ignored) and creates it otherwise.
// open* fails with kErrorFileNotFound when the name does not exist.
// Objects live while any process holds a handle to them.

// Re-entrant per thread (ownership count), robust across processes: when the
// owning thread's process dies, the next waiter gets kWaitAbandoned and owns it.
Handle createMutex(const char* name, bool initialOwner);
Handle openMutex(const char* name);
bool releaseMutex(Handle mutex);

Handle createSemaphore(const char* name, i32 initialCount, i32 maximumCount);
Handle openSemaphore(const char* name);
// Adds count; fails with kErrorTooManyPosts past the maximum (nothing added).
bool releaseSemaphore(Handle semaphore, i32 count, i32* previousCount);

Handle createEvent(const char* name, bool manualReset, bool initialState);
Handle openEvent(const char* name);
bool setEvent(Handle event);
bool resetEvent(Handle event);

// Waits for one object: a mutex (taken), a semaphore (count lowered by one) or
// an event (an auto-reset event is reset by the wait that takes it). Time-out
// in ms, kInfinite for none, on the monotonic clock.
// Result: kWaitObject0, kWaitAbandoned (mutex only), kWaitTimeout, kWaitFailed.
u32 waitOne(Handle object, u32 timeoutMs);
// Waits for any one of up to kMaxWaitObjects semaphores or events and takes
// only that one. Result: kWaitObject0 + index, kWaitTimeout, kWaitFailed.
constexpr u32 kMaxWaitObjects = 120;
u32 waitAny(u32 count, const Handle* objects, u32 timeoutMs);

bool closeHandle(Handle object);

// ---- time -------------------------------------------------------------------

// Milliseconds on the monotonic clock, wrapping at 2^32.
u32 tickCount();
void sleepMs(u32 ms);
// Wrap-safe comparison of two tick values less than 2^31 ms apart.
inline bool tickReached(u32 now, u32 deadline) { return static_cast<i32>(now - deadline) >= 0; }
inline i32 tickDiff(u32 later, u32 earlier) { return static_cast<i32>(later - earlier); }

// ---- threads, processes, libraries ---------------------------------------

// Best effort: a priority the system refuses is ignored. Levels as the library
// names them (2 above normal ... 15 time-critical).
void setCurrentThreadPriority(int level);
u32 currentProcessId();
u32 currentThreadId();

struct Process {
    i32 pid = -1;
};
// Starts a program with posix_spawn (no fork after attach). argv[0] is the
// program's name as the command line gives it. Returns 0 or an error number.
u32 spawnProcess(const std::string& programPath, const std::vector<std::string>& argv,
                 Process* out);
// Waits for a started program to end, up to timeoutMs; kWaitObject0 with its
// exit code, or kWaitTimeout.
u32 waitProcess(Process& process, u32 timeoutMs, int* exitCode);
bool processAlive(const Process& process);
void killProcess(Process& process);

void* loadLibrary(const std::string& hostPathName);
void* libraryFunction(void* library, const char* name);
void freeLibrary(void* library);

}  // namespace Win
