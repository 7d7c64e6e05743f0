// The operating-system layer of the library: named shared memory, named mutexes,
// semaphores and events, waits with time-outs, ticks, paths, processes,
// libraries and the console, with the semantics the library was written against (open-or-create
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

#include <atomic>
#include <cstdio>
#include <functional>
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

// The name and text of an error number: those lastError() gives, and those
// the remote file and flash functions keep as their last error (the CN's
// file system and flash answer in the same numbering). False for a number
// the table does not hold.
struct SystemErrorText {
    const char* name;  // "ERROR_PATH_NOT_FOUND"
    const char* text;  // "The system cannot find the path specified."
};
bool systemErrorText(u32 error, SystemErrorText* out);

// ---- namespace, paths, settings file --------------------------------------

// Attaches this process to its namespace (idempotent, counted) and detaches it.
// The last detach of the last process of the namespace removes every object
// and mapping of the namespace. Returns 0 or an error number.
u32 nsAttach();
void nsDetach();
// The detach of a process that is ending while its threads may still run:
// the references given back (the last process removes the namespace's
// files) and nothing attached again afterwards, every view left mapped.
void nsDetachForExit();
// How many processes other than this one are attached to the namespace and
// alive (a process that died holds no attach).
u32 nsOtherLiveProcesses();

// A program ended by SIGTERM or SIGINT runs `detach` first: for each of the
// two whose disposition is still the default, a handler that only writes a
// pipe; a thread of its own (all signals blocked) reads it, runs detach
// (bounded by boundMs) and ends the process by the signal's default action,
// re-raised. A program with its own handler, or one that blocks the signals
// and takes them itself, keeps its own way. Installed once per process.
void detachOnStopSignals(void (*detach)(), u32 boundMs);
// The sa_flags of a stop-signal handler: SA_RESTART, except in the
// thread-sanitizer build, which runs a handler only inside a call it
// intercepts, so a wait (a raw system call) must come back to its caller
// for the handler to run instead of sleeping on to its end.
int stopSignalHandlerFlags();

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
// Makes every page of a view this process is about to write all of present
// and writable in one go, instead of one fault per page at its first write
// (a fault costs far more than the page's share of one bulk request). A
// kernel without the request, or a view that is not one of this process's,
// leaves the pages to fault as usual.
void prefaultView(void* view);

// A 32-bit word of a named mapping that threads of several processes sleep
// on: the sleep lasts while the word holds `expected`, at most timeoutMs
// (kInfinite: no bound), and ends early on a wake of the word. True when
// woken (or the word had changed), false on the time-out. The wake wakes
// every sleeper of the word.
bool sleepOnWord(u32* word, u32 expected, u32 timeoutMs);
void wakeWord(u32* word);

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
// True when the event is set (one plain load, no change). A hint only: exact
// for a caller that holds a lock under which every waiter of the event looks
// again at what it waits for after each wake-up.
bool eventSet(Handle event);

// Waits for one object: a mutex (taken), a semaphore (count lowered by one) or
// an event (an auto-reset event is reset by the wait that takes it). Time-out
// in ms, kInfinite for none, on the monotonic clock.
// Result: kWaitObject0, kWaitAbandoned (mutex only), kWaitTimeout, kWaitFailed.
u32 waitOne(Handle object, u32 timeoutMs);
// waitOne(mutex, kInfinite) for a mutex, the take of a free mutex made
// without the wait's set-up (the global lock's every outermost take).
u32 takeMutex(Handle mutex);
// Waits for any one of up to kMaxWaitObjects semaphores or events and takes
// only that one. Result: kWaitObject0 + index, kWaitTimeout, kWaitFailed.
constexpr u32 kMaxWaitObjects = 120;
u32 waitAny(u32 count, const Handle* objects, u32 timeoutMs);

bool closeHandle(Handle object);
// For a process that ends right after: the handle stays valid for the
// threads that may still use it, and nothing of this process gives its
// object back. The object stays in the namespace for the other processes
// that open it by name; the namespace's last process removes what is left.
void leaveHandleToExit(Handle object);

// True when no thread owns the mutex as far as the caller can tell without
// taking it (one plain load). A hint only: exact for a caller that holds a
// lock which every owner of this mutex takes before it uses what the mutex
// guards, and holds while it does.
bool mutexUnowned(Handle mutex);

// ---- time -------------------------------------------------------------------

// Milliseconds on the monotonic clock, wrapping at 2^32.
u32 tickCount();
void sleepMs(u32 ms);

// The stop of a program ended by a signal (detachOnStopSignals): from
// requestStop on, every semaphore and event wait of the process's threads,
// the stop's own thread (exemptThreadFromStop) excepted, that has to sleep
// ends at once as timed out, and so does every pauseMs; stopRequested tells
// the calling thread's loops to end their waits. For good: a stop is never
// taken back.
void requestStop();
bool stopRequested();
namespace detail {
extern u32 gStopWord;
}
// A stop was asked for, whichever thread asks (one plain load: the library's
// every call looks).
inline bool processStopping() { return std::atomic_ref<u32>(detail::gStopWord).load(std::memory_order_acquire) != 0; }
void exemptThreadFromStop();
// A pause of ms that a stop ends early: false when it did (or had already).
bool pauseMs(u32 ms);
// Wrap-safe comparison of two tick values less than 2^31 ms apart.
inline bool tickReached(u32 now, u32 deadline) { return static_cast<i32>(now - deadline) >= 0; }
inline i32 tickDiff(u32 later, u32 earlier) { return static_cast<i32>(later - earlier); }

// ---- threads, processes, libraries ---------------------------------------

// Best effort: a priority the system refuses is ignored. Levels as the library
// names them (2 above normal ... 15 time-critical).
void setCurrentThreadPriority(int level);
u32 currentProcessId();
// The process that started this one (1 once that one has ended).
u32 parentProcessId();
u32 currentThreadId();
// A thread (the id currentThreadId gives) still runs, in the process given
// or, when that is 0 or not its own, in any process; a thread of another
// user's process counts as running.
bool threadAlive(u32 processId, u32 threadId);

struct Process {
    i32 pid = -1;
};
// What a started program's standard streams are: the starting program's own,
// or a console apart from its results: stdin /dev/null, stdout and stderr
// both on the starting program's stderr.
enum class SpawnStreams : u8 { kInherit, kApart };
// Starts a program with posix_spawn (no fork after attach). argv[0] is the
// program's name as the command line gives it. extraEnv ("NAME=VALUE"
// each) is set in the program's environment only, over this process's own.
// Returns 0 or an error number.
u32 spawnProcess(const std::string& programPath, const std::vector<std::string>& argv,
                 Process* out, SpawnStreams streams = SpawnStreams::kInherit,
                 const std::vector<std::string>& extraEnv = {});
// Waits for a started program to end, up to timeoutMs; kWaitObject0 with its
// exit code, or kWaitTimeout.
u32 waitProcess(Process& process, u32 timeoutMs, int* exitCode);
bool processAlive(const Process& process);
// Reaps a started program when it ends, its exit code unread, so that a
// long-lived starter leaves no zombie behind: the stop-signal watcher
// (detachOnStopSignals) waits for it beside its signals when it runs, else a
// thread of its own does.
void reapWhenEnded(Process process);
// Runs fn once, in the stop-signal watcher, when fd becomes readable (data,
// hang-up or error): a wait that costs no thread of its own. 0 when no
// watcher runs (the caller waits by itself), else the watch's token. fn must
// not wait long: the watcher takes the stop signals too.
u64 whenReadable(int fd, std::function<void()> fn);
// Takes a watch back: false when it was taken back before its fn ran (the
// caller does what fn would have done, and may close fd now); true when fn
// has run, its end waited for when it runs now in another thread.
bool takeBackWatch(u64 token);
// What the system says of the process pid now, by any process: none (no
// process of that id, or one whose threads have all ended: a zombie not yet
// reaped), running with its start time (clock ticks after boot, which tell a
// process from a later one given the same id), or unknown (not readable).
enum class ProcessLook : u8 { kNone, kRunning, kUnknown };
ProcessLook lookAtProcess(u32 pid, u64* startTicks);
void killProcess(Process& process);

void* loadLibrary(const std::string& hostPathName);
void* libraryFunction(void* library, const char* name);
void freeLibrary(void* library);
// The folder of the loaded module (shared library, or the program itself)
// that holds the code or data at address; empty when none does.
std::string moduleFolder(const void* address);


// ---- console (Console.cpp) ---------------------------------------------------

// The process's console: where the library writes its progress and
// diagnostic lines ("\nSharedLen = ...", "\nReleaseDatalink", the statistics
// page, the driver service messages). It is the process's stderr unless the
// setting says otherwise: the environment variable NX_CONSOLE, else the key
// COM/CONSOLE, "stderr", "stdout" or "none" (any case; another value counts as
// missing), read once at the first line; a program may choose for itself with
// setConsoleTarget. Every text is written at once as whole lines, each ended
// with a newline (see Console.cpp for how the library's texts become lines).
// Thread-safe; every write is flushed at once, so the lines keep their order
// with the program's own.
enum class ConsoleTarget : u8 { kStdout, kStderr, kNone };
void setConsoleTarget(ConsoleTarget target);
ConsoleTarget consoleTarget();
// "stderr", "stdout" or "none" (any case) into target; false for anything else.
bool parseConsoleTarget(const char* text, ConsoleTarget* target);
// The console's stream; null when the lines go nowhere.
std::FILE* consoleStream();
// Writes a text (printf-formatted) to the console.
void consoleWrite(const char* text);
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the progress line still held back (a text that began with "\r" and
// that no later text replaced or ended); nothing when none is. Also run at
// exit.
void consoleEndLine();
// Forgets that progress line: the walk that wrote it is over.
void consoleDropProgress();
// For tests: every text written to the console, as the library wrote it
// (before it becomes lines) and whatever the target; null: none.
using ConsoleTap = void (*)(const char* text);
void setConsoleTap(ConsoleTap tap);
// The whole lines one text gives, with the held progress line before it
// (heldLine/heldOpen in and out): what consoleWrite writes.
std::string consoleLines(std::string_view text, std::string* heldLine, bool* heldOpen);

// ---- devices of driver hosts (Device.cpp) ---------------------------------
// "\\.\<Name>" opens one connection to the driver host that serves the
// symbolic link <Name> in this namespace (the name is case-insensitive). A
// device handle is a Handle like any other: closeHandle ends the connection
// (the driver sees the file object cleaned up and closed). The requests of one
// handle are serialised: a thread waits while another thread's request on the
// same handle is answered. Every call completes before it returns, also on a
// handle opened with kFileFlagOverlapped (the overlapped record, when given,
// receives the status and the byte count).
constexpr u32 kFileFlagOverlapped = 0x40000000u;
constexpr u32 kErrorInvalidFunction = 1;
constexpr u32 kErrorGenFailure = 31;
constexpr u32 kErrorSharingViolation = 32;
constexpr u32 kErrorNotSupported = 50;
constexpr u32 kErrorInsufficientBuffer = 122;
constexpr u32 kErrorSemTimeout = 121;          // the driver host did not answer in time
constexpr u32 kErrorOperationAborted = 995;    // a request cancelled by the driver
constexpr u32 kErrorDeviceNotConnected = 1167; // the driver host went away under the handle
constexpr u32 kErrorNoSystemResources = 1450;

// Bounds of the device wire: a request or reply waits at most this long.
constexpr u32 kDeviceReplyTimeoutMs = 30000;

struct Overlapped {
    u32 Internal;       // NT status of the completed request
    u32 InternalHigh;   // bytes transferred
    u32 Offset;
    u32 OffsetHigh;
    void* hEvent;
};

// True for a path of the form "\\.\<Name>".
bool isDevicePath(std::string_view path);
// CreateFile of a device path. No host serves the link: null, lastError() 2.
// The driver refuses the open (its CREATE status is not 0): null, lastError()
// the status as a Win32 error (win32FromNtStatus). Any creation disposition of
// 1..5 is accepted (a device is never created); the share mode is not
// enforced (the drivers are not exclusive).
Handle createDeviceFile(const char* path, u32 access, u32 shareMode, u32 creation, u32 flags);
// ReadFile / WriteFile of a device handle: one request each. True when the
// driver completed it with status 0; *done (may be null) gets the bytes read
// (at most count) or written. A driver status other than 0: false, *done 0,
// lastError() its Win32 error. A broken connection: false, 1167 (every later
// request on the handle fails the same way).
bool readDeviceFile(Handle device, void* buffer, u32 count, u32* done, Overlapped* overlapped);
bool writeDeviceFile(Handle device, const void* buffer, u32 count, u32* done, Overlapped* overlapped);
// The Win32 error a caller sees for an NT status (0 -> 0; an unknown failure
// status -> kErrorGenFailure).
u32 win32FromNtStatus(u32 ntStatus);

// GetCurrentDirectory: the characters written (without the terminating zero),
// or, when the buffer is too small, the size it needs (with the zero; nothing
// written); 0 on failure with lastError().
u32 getCurrentDirectory(u32 bufferLength, char* buffer);

// ---- service control (Services.cpp) ----------------------------------------
// The service control manager of this machine: kernel-driver services whose
// records live under rootDir()/Services (one file per service, written whole
// and renamed into place under a per-service lock file, so processes never
// see half a record). Starting a service runs its driver host
// (DeviceWire.h's handshake): the program nxdrvhost, found at $NX_DRVHOST,
// else next to the running program, else in $NX_BIN. Service names are
// case-insensitive (letters, digits, '_', '-', '.'; at most 80; not starting
// with '.').
// Error numbers of lastError() (as the service callers test them):
//   2     StartService: the driver file, or the host program, is missing
//   5     the records folder cannot be written
//   6     a handle that is not a live service-control handle
//   87    a bad argument (type other than a kernel driver, text with a line break)
//   123   a bad service name
//   1052  a control other than stop or interrogate
//   1053  the host did not report within kServiceStartTimeoutMs, or did not
//         end within kServiceStopTimeoutMs after the stop request (then killed)
//   1056  StartService of a running service
//   1060  no such service
//   1062  ControlService(stop) of a service that does not run
//   1065  a database other than "ServicesActive"
//   1067  the host ended without reporting a status
//   1072  the service is marked for deletion
//   1073  CreateService of an existing service
//   else  StartService whose DriverEntry failed: its status as a Win32 error
//         (win32FromNtStatus; STATUS_UNSUCCESSFUL gives 31)
struct ScObject;
using ScHandle = ScObject*;

constexpr u32 kScManagerAllAccess = 0xF003Fu;
constexpr u32 kServiceAllAccess = 0xF01FFu;
constexpr u32 kServiceKernelDriver = 0x1;
constexpr u32 kServiceFileSystemDriver = 0x2;
constexpr u32 kServiceBootStart = 0;
constexpr u32 kServiceSystemStart = 1;
constexpr u32 kServiceAutoStart = 2;
constexpr u32 kServiceDemandStart = 3;
constexpr u32 kServiceDisabled = 4;
constexpr u32 kServiceErrorNormal = 1;
constexpr u32 kServiceControlStop = 1;
constexpr u32 kServiceControlInterrogate = 4;
constexpr u32 kServiceStopped = 1;
constexpr u32 kServiceStartPending = 2;
constexpr u32 kServiceStopPending = 3;
constexpr u32 kServiceRunning = 4;

// 123 is kErrorInvalidName of Files.h.
constexpr u32 kErrorInvalidServiceControl = 1052;
constexpr u32 kErrorServiceRequestTimeout = 1053;
constexpr u32 kErrorServiceAlreadyRunning = 1056;
constexpr u32 kErrorServiceDoesNotExist = 1060;
constexpr u32 kErrorServiceNotActive = 1062;
constexpr u32 kErrorDatabaseDoesNotExist = 1065;
constexpr u32 kErrorProcessAborted = 1067;
constexpr u32 kErrorServiceMarkedForDelete = 1072;
constexpr u32 kErrorServiceExists = 1073;

constexpr u32 kServiceStartTimeoutMs = 10000;
constexpr u32 kServiceStopTimeoutMs = 10000;

struct ServiceStatus {
    u32 dwServiceType;
    u32 dwCurrentState;
    u32 dwControlsAccepted;
    u32 dwWin32ExitCode;
    u32 dwServiceSpecificExitCode;
    u32 dwCheckPoint;
    u32 dwWaitHint;
};
static_assert(sizeof(ServiceStatus) == 28);

// machineName null or empty (this machine); databaseName null or
// "ServicesActive".
ScHandle openSCManager(const char* machineName, const char* databaseName, u32 desiredAccess);
// Service types kServiceKernelDriver and kServiceFileSystemDriver; the image
// path is a path of the library ("C:\..." or a host path) and is kept as a
// host path. loadOrderGroup, dependencies, account and password must be null
// or empty (drivers run under no account); tagId, when given, gets 0.
ScHandle createService(ScHandle manager, const char* serviceName, const char* displayName,
                       u32 desiredAccess, u32 serviceType, u32 startType, u32 errorControl,
                       const char* binaryPathName, const char* loadOrderGroup, u32* tagId,
                       const char* dependencies, const char* serviceStartName,
                       const char* password);
ScHandle openService(ScHandle manager, const char* serviceName, u32 desiredAccess);
// Starts the driver host and waits (bounded) for DriverEntry's status. The
// arguments are not used by kernel drivers.
bool startService(ScHandle service, u32 numArgs, const char** args);
// kServiceControlStop: SIGTERM to the host (the driver unloads), then waits
// for it to end. kServiceControlInterrogate: the status only.
bool controlService(ScHandle service, u32 control, ServiceStatus* status);
bool queryServiceStatus(ScHandle service, ServiceStatus* status);
// A stopped service is removed at once; a running one is marked and removed
// when it stops.
bool deleteService(ScHandle service);
bool closeServiceHandle(ScHandle handle);

// What a service-control caller may want to show (nxsc query).
struct ServiceInfo {
    std::string name, displayName, imagePath;
    u32 serviceType = 0, startType = 0, errorControl = 0, state = kServiceStopped;
    i32 hostPid = 0;
    bool markedForDelete = false;
};
bool queryServiceInfo(ScHandle service, ServiceInfo* info);
// The names of every installed service (for clean-up).
std::vector<std::string> serviceNames();

// For tests: the number of service-control calls (openSCManager to
// closeServiceHandle) made by this process so far.
u32 serviceControlCalls();

// ---- the service record (text) ----------------------------------------------
// One "key=value" line per field; unknown keys are skipped (a later version
// may add some); name, type, start and image are required. A record longer
// than kServiceRecordMaxBytes, a line without '=', a number that does not
// scan or is out of range, or a duplicated key is refused.
constexpr u32 kServiceRecordMaxBytes = 16384;
struct ServiceRecord {
    std::string name;          // as created (case kept)
    std::string displayName;
    std::string imagePath;     // host path of the driver file
    u32 serviceType = kServiceKernelDriver;
    u32 startType = kServiceDemandStart;
    u32 errorControl = kServiceErrorNormal;
    u32 state = kServiceStopped;   // as last written; a dead host means stopped
    i32 hostPid = 0;               // 0 when no host runs
    u64 hostStartTicks = 0;        // the host's start time (boot clock ticks), against pid reuse
    bool markedForDelete = false;
};
bool parseServiceRecord(std::string_view text, ServiceRecord* out);
std::string formatServiceRecord(const ServiceRecord& record);

}  // namespace Win
