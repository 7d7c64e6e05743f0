// What the library's modules share inside one process: the per-process state
// (the view of "HeadRam", the global mutex, the semaphore table, the shared
// area slots), the per-thread state, the global-lock guards, the one helper that
// turns an offset into the shared area into a pointer, and the packet helpers.
//
// Callers: every module of Com/Src, the tests and the tools (which link the
// object library and attach explicitly). Nothing here is exported from the
// shared library.
//
// Never: hand out a pointer into the shared area that was not bounds-checked;
// wait on a semaphore while holding the global mutex.
#pragma once

#include "NxCom3x.h"
#include "NxErrors.h"
#include "ShareMem.h"
#include "Win32.h"

#include <atomic>
#include <cstring>

constexpr i32 kNumSemaphores = 243;
constexpr i32 kNumSharedAreas = 10;
constexpr u32 kDefaultSyncChannel = 41;
constexpr u32 kMaxBlockBytes = 1000000;
constexpr u32 kFragmentHeaderBytes = 6;
constexpr u32 kMaxFragmentBytes = 989;
constexpr u8 kHighPriority = 128;

// Per-process state. Written at process attach and detach and by start-up;
// the semaphore table and area slots change only under the global lock.
struct ProcState {
    HeadRamArea* PProc = nullptr;      // the view of "HeadRam" (attach count first)
    s_ram* PRam = nullptr;             // &PProc->ram
    Win::Handle hHeadRam = nullptr;
    Win::Handle ProcSyncroHandle = nullptr;  // "InterprocSyncro"
    Win::Handle ArrSemaphoreHandle[kNumSemaphores] = {};
    i32 NumSemaphore = -1;             // highest slot in use, -1 when empty
    Win::Handle VirtualSharedHandle[kNumSharedAreas] = {};
    void* VirtualSharedAddress[kNumSharedAreas] = {};
    u8* prfsh_cram[kNumSharedAreas] = {};     // view aligned up to 8
    // Bytes of each area's mapping from prfsh_cram on, set with it (0 while
    // unmapped): every local access bounds itself by it without asking the
    // mapping.
    u32 prfsh_bytes[kNumSharedAreas] = {};
    void* PRamData = nullptr;          // PLC image view (filled by definition start-up)
    Win::Handle hRamData = nullptr;
    u32 PrivateCOM_ComunicationChannel = 0;   // 0 = local or no link
    u32 PrivateCOM_init_board_ERROR = 0;
    std::atomic<u32> hPrivateComSyncChannel{kNoChannel};  // read by every thread's lazy attach
    bool attached = false;
    bool queuesReady = false;          // pool and ports built or opened here
};
extern ProcState gProc;

// The thread's global-lock state: plain data, zero at thread start, without
// constructor or destructor, so every take and leave of the lock reaches it
// with one thread-local access (no first-use guard, no call into the
// thread's attach).
struct LockState {
    u32 hTlsINTLev;      // nesting level of the global lock
    u32 lockTakes;       // outermost takes of the global mutex (benchmarks count them)
    // Wake-ups asked for under the global lock, posted once the thread has
    // left it (postAfterGlobalLock), and one piece of work run then
    // (workAfterGlobalLock).
    static constexpr u32 kMaxDeferredPosts = 8;
    u32 nDeferredPosts;
    Win::Handle deferredPosts[kMaxDeferredPosts];
    void (*workAfter)(void*);
    void* workAfterCtx;
};
inline LockState& lockState() {
    thread_local constinit LockState state{};
    return state;
}

// Per-thread state, created lazily at the thread's first use of the library
// (thread attach) and destroyed when the thread ends (thread detach).
struct ThreadState {
    u32 hTlsLastError = 0;   // last error of the remote file functions
    u32 hTlsComSync = kDefaultSyncChannel;
    ThreadState();
    ~ThreadState();
};
// The calling thread's state (thread attach is its first use).
inline ThreadState& threadState() {
    thread_local ThreadState state;
    return state;
}

// Process attach and detach: run by the shared library's constructor and
// destructor, called explicitly by tests and tools. Attach returns false when
// "HeadRam" cannot be mapped (the library must not be used then).
bool NxProcessAttach();
void NxProcessDetach();
// The detach of a program that ends right after it (a tool, a server program
// at the end of its main): the same shut-down and the same hand-back of the
// namespace's objects and files, but the views stay mapped for the process's
// end to release, and no attach may follow in this process.
void NxProcessDetachForExit();

// ---- global lock -----------------------------------------------------------

// The outermost take of the global mutex by the calling thread, whose state
// is t (level 0): the level becomes 1. The result is iodintr's: 1, or -1 when
// the mutex was found abandoned (held all the same) or could not be taken
// (level left at 0).
i32 takeGlobalMutex(LockState& t) noexcept;
// The last leave (level 1): the level becomes 0, the mutex is released and
// the posts and work deferred to it are made.
void leaveGlobalMutex(LockState& t) noexcept;

// Holds the global lock (iodintr/iorintr) for a scope. A take inside one the
// thread already holds only counts the level (inline: the hot paths nest a
// dozen of them in one request); the outermost take and the last leave reach
// the mutex directly, with the one thread-local access of the constructor.
class GlobalLock {
public:
    GlobalLock() : state_(lockState()) {
        if (state_.hTlsINTLev != 0) {
            ++state_.hTlsINTLev;
            result_ = static_cast<i32>(state_.hTlsINTLev);
        } else {
            result_ = takeGlobalMutex(state_);
        }
    }
    ~GlobalLock() {
        if (state_.hTlsINTLev > 1) --state_.hTlsINTLev;
        else if (state_.hTlsINTLev == 1) leaveGlobalMutex(state_);
    }
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;
    bool abandoned() const { return result_ == -1; }
    // The thread's lock state (its level is at least 1 while the lock is held).
    LockState& state() const { return state_; }

private:
    LockState& state_;
    i32 result_;
};

// Gives the global mutex up completely for a wait, whatever the thread's
// nesting level, and takes it back at that level afterwards.
class GlobalLockSuspend {
public:
    GlobalLockSuspend();
    ~GlobalLockSuspend();
    GlobalLockSuspend(const GlobalLockSuspend&) = delete;
    GlobalLockSuspend& operator=(const GlobalLockSuspend&) = delete;

private:
    u32 level_;
};

// Posts a semaphore once the calling thread has left the global lock (at
// once when it holds none, or when too many posts wait already), so the
// thread it wakes does not run into a lock still held and sleep a second
// time. The posts are made when the mutex is released: by the outermost
// iorintr and by GlobalLockSuspend before its wait.
void postAfterGlobalLock(Win::Handle semaphore);
// Work of the calling thread done once it has left the global lock, where the
// posts are made (after them): the data link's frames built under the lock
// are written then. False when the thread holds no lock, or other work
// waits already: the caller then does its work at once.
bool workAfterGlobalLock(void (*work)(void*), void* ctx);

// Tries the global mutex for up to timeoutMs (tools and tests): true when it
// was taken, and then released again.
bool probeGlobalLock(u32 timeoutMs);

// ---- offsets into s_ram ------------------------------------------------------

// The only conversion from an s_ram offset to a pointer: null for offset 0,
// for an offset whose record would pass the end of s_ram, or when the area is
// not mapped.
template <class T>
T* Off(u32 offset) {
    if (gProc.PRam == nullptr || offset == 0) return nullptr;
    if (static_cast<u64>(offset) + sizeof(T) > sizeof(s_ram)) return nullptr;
    return reinterpret_cast<T*>(reinterpret_cast<u8*>(gProc.PRam) + offset);
}

inline u32 offsetOf(const void* p) {
    return static_cast<u32>(reinterpret_cast<const u8*>(p) - reinterpret_cast<const u8*>(gProc.PRam));
}

// ---- semaphores (Semaphor.cpp) ------------------------------------------------

// Waits on one slot: kInfinite for no limit, 0 to try without waiting.
// Result 0, 258, 128 or the system error.
u32 semWait(i32 slot, u32 timeoutMs);
u32 semPost(i32 slot);
Win::Handle semHandle(i32 slot);

// ---- packets (Com_0.cpp) --------------------------------------------------------

// Per-packet state, kept in s_packet::reserved[0]. A fresh area holds 0.
enum PacketState : u8 {
    kPacketNew = 0,        // never linked (fresh area)
    kPacketFree = 0x46,    // in the free queue
    kPacketOwned = 0x4F,   // held by a caller, the channel layer or the link
    kPacketQueued = 0x51,  // on a port queue
};

constexpr u32 kPacketBufOffset = offsetof(s_ram, packet_buf);

// How many packets the pool has made. Raised under the global lock (takeFree)
// and read without it by any thread checking a handle or a link: atomic both
// ways, so a packet made by one thread is whole when another sees its index.
inline u16 madePackets(const s_ram& r) {
    return std::atomic_ref<u16>(const_cast<u16&>(r.made_packets)).load(std::memory_order_acquire);
}
inline void setMadePackets(s_ram& r, u16 n) {
    std::atomic_ref<u16>(r.made_packets).store(n, std::memory_order_release);
}

// The packet a handle points into, or null when the handle is not the payload
// address of a pool packet.
inline s_packet* packetFromHandle(const u8* handle) {
    if (handle == nullptr || gProc.PRam == nullptr) return nullptr;
    const auto base = reinterpret_cast<uintptr_t>(gProc.PRam->packet_buf) + kPacketHeaderRoom;
    const auto h = reinterpret_cast<uintptr_t>(handle);
    if (h < base) return nullptr;
    const uintptr_t rel = h - base;
    // A packet the pool has not made yet is no packet of anyone's.
    const uintptr_t index = rel / sizeof(s_packet);
    if (rel % sizeof(s_packet) != 0 || index >= kNumPackets || index >= madePackets(*gProc.PRam)) return nullptr;
    return &gProc.PRam->packet_buf[rel / sizeof(s_packet)];
}
inline u8* handleOf(s_packet* p) { return p->data + kPacketHeaderRoom; }
// release_packet, PostToPort and accept_from_port for a caller that holds
// the global lock already (the local requests, one take for the whole call):
// the same checks and results, without a take of the lock of their own.
u32 releasePacketHeld(u8* handle);
// Under a global lock whose last holder died holding it: the pool's and the
// ports' queues made whole again, every packet free or queued by its state
// in its queue (and one made but not yet owned in the free queue), the free
// count recounted. Returns the packets given back to
// the free queue. Nothing changes when the queues are already whole.
u32 repairPacketQueues();
u32 postToPortHeld(u32 port, u8* handle);
u32 acceptFromPortHeld(u32 port, u8** handle);
// Puts an owned packet at the head of a port's queue (PostToPort, but
// first in line), under the global lock.
u32 pushPortFrontHeld(u32 port, u8* handle);

// Replies kept for a port (PortReply.cpp): in local mode the answer to a
// one-element read on an asynchronous channel, kept for the record's reader
// instead of queued in a packet. parkPortReply (under the global lock, the
// record's port empty): keeps it, false when one is kept already.
// takePortReply (no lock; the record's one reader): 0 nothing kept, 1 the
// value copied to out, 2 it did not fit in room bytes (the reply is taken all
// the same); *size is its element size. settlePortReply: a kept reply queued
// at the head of the port, taking one receive credit, as the request would
// have left it (port and channel calls run it before they look at the port).
// dropPortReply (under the global lock): forgets it, as emptying the port
// would.
// value holds 8 bytes, the element's size bytes first.
bool parkPortReply(u32 record, u32 address, const void* value, u32 size);
bool portReplyKept(u32 record);
u32 takePortReply(u32 record, void* out, u32 room, u32* size);
void settlePortReply(u32 record);
void dropPortReply(u32 record);
void dropPortReplies();
// The packet at an s_ram offset (a queue link), or null when the offset is not
// the start of a pool packet.
s_packet* packetAt(u32 offset);
inline u8& packetState(s_packet* p) { return p->reserved[0]; }

// Queue primitives, under the global lock.
void queueAppend(s_packet_queue& q, s_packet* p);
s_packet* queueTake(s_packet_queue& q);
s_packet* queueFirst(s_packet_queue& q);

// Little-endian fields of the frame image.
inline u16 getU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline void putU16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
inline u32 getU32(const u8* p) {
    return static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) | (static_cast<u32>(p[2]) << 16) |
           (static_cast<u32>(p[3]) << 24);
}
inline void putU32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// One fragment of a block transfer into a packet's payload: the header
// {u16 length << 4 | last, u32 offset} and n bytes of the block from offset.
inline void putFragment(u8* h, const u8* block, u32 offset, u32 n, bool last) {
    putU16(h, static_cast<u16>((n << 4) | (last ? 1u : 0u)));
    putU32(h + 2, offset);
    if (n) std::memcpy(h + kFragmentHeaderBytes, block + offset, n);
}

// Frame-image fields, by handle.
inline u16 packetLenField(const u8* h) { return getU16(h - 4); }
inline u8& packetPort(u8* h) { return h[-2]; }
inline u8& packetCommand(u8* h) { return h[-1]; }

// Waits on one queue's semaphore (normal or high) with the global lock given
// up, counting the thread as a waiter meanwhile. Called with the global lock
// held; returns with it held. 0 when woken, or after kLookAgainMs of a
// longer wait (the caller looks at its queue again), else the wait's error.
// The wait sleeps at once: a sleeper woken by its post is given a processor
// at once, where a spinner would compete with whatever else runs.
constexpr u32 kLookAgainMs = 1000;
u32 waitOnQueue(s_packet_queue& q, bool high, u32 timeoutMs);
// A waiter's end without its wake-up (under the lock): the post made for it
// meanwhile is taken (true), else its place in count is given up (false).
bool givePlaceUp(u16& count, i32 slot);
// Wakes one counted waiter of the queue (high first when asked). Under the lock.
void wakeQueue(s_packet_queue& q, bool highFirst);

// Creates a queue's two semaphores (normal first) in a fresh area, or opens
// them by their stored names into their stored slots.
u32 initQueueSemaphores(s_packet_queue& q);
u32 openQueueSemaphores(s_packet_queue& q);

// The queue step of start-up: under the global lock, once per process, builds
// the pool and ports in a fresh area or opens those another process built.
u32 nxOpenOrBuildQueues();
// The queue step of process detach, under the global lock with the attach
// count's decrement: this process's queue semaphores are closed, and when
// theirs were the last handles (the free queue's semaphore opens no more) the
// area is marked not ready, so that the next start-up builds the pool and
// ports afresh rather than open semaphores that are gone.
void nxReleaseQueues();

// ---- what process attach, send_to_port and the local writers call -----------------
NXAPI uint32_t exit_board(void);  // start-up module (InitCom.cpp)
u32 InstallSoftKey();             // key matrix (Softkey.cpp)
void ReleaseSoftKey();
NXAPI void SetLRBServerExitRequest(void);
// The data link's transmit queue of a channel, through the channel layer's
// view of the link (DataLinkSeam.cpp); the packet is taken over. 4208 (every
// channel marked broken) when this client's channel server has gone.
u32 QueueTxPacket(u32 channel, u8* handle);
// Wakes the data link's server thread (wherever it runs) to look again at
// what it holds: a port's owner has taken a packet and so given back the
// receive credit a held frame waits for. Nothing without a link.
void WakeDataLink();
// Stored checksum of retained data: adjusted by the difference of each write
// (Shrdchk.cpp).
void IncrUpdateCheck(u32 newValue, u32 oldValue);
// A watcher of those adjustments (tests): told each write's new and old value
// before the stored checksum follows; null for none.
using ChecksumWatch = void (*)(u32 newValue, u32 oldValue);
void setChecksumWatch(ChecksumWatch watch);

// ---- channels (Chan*.cpp) and local memory (RWMem.cpp) ------------------------------
// Received packets from the peer (data link) or the local partner record; each
// takes the packet over. 0 taken, else the refusal's code.
u32 SendToServerChannel(u8* handle, u32 tick);
u32 SendToClientChannel(u8* handle, u32 tick);
// The tick a local-mode delivery to the channel of port passes on for the
// live deadlines: the clock is read only when a live time-out is armed on
// either end of the channel (without one the deadline is never looked at).
u32 liveTick(u32 port);
void InitSyncChannelsCriticalSection();
void CloseChannelsCriticalSection();
// The same for a process that ends right after, with its other threads
// possibly still inside a channel lock: the locks and the mark mapping stay
// as they are and go with the process's end.
void LeaveChannelsCriticalSectionToExit();
u32 InitChannels(u32 clear);
void TerminateChannels();  // idempotent
// Wakes this process's live-timeout thread to end, without waiting for it
// (the shut-down asks first and joins it in TerminateChannels).
void askLiveThreadToEnd();
// Start-up of pool, ports and channels for programs and tests until the
// start-up module runs it: builds or opens the queues, the channel table and
// the channel locks; maps shared area 0 with area0Bytes when not 0; in local
// mode the first process opens the sync channels (servers 41-59, client 41).
u32 nxChannelsStartUp(u32 area0Bytes);
u32 ReadLocalMem(const u8* address, u32 count, u32 size, void* out, u16* pwRxSize);
u32 WriteLocalMem(u8* address, u32 count, u32 size, const void* data, u16* pwTxSize,
                  u16 memType);
u32 DriveLocalMem(u8* address, u16 size, const void* mask, u16 memType, u32 opType);
u32 ReadLocalMultiMem(u32 count, u8* const* addresses, const u8* sizes, u8* const* results);
u32 WriteLocalMultiMem(u32 count, u8* const* addresses, const u8* sizes, const u16* types,
                       const u8* const* data);

// A walk of the pool and the ports under the global lock (tools and tests).
struct PoolReport {
    u32 nPackets = 0;       // n_packets
    u32 totalPackets = 0;   // total_packets
    u32 freeWalk = 0;       // packets reached from the free queue's head, and
                            // those not made yet (free as well)
    u32 distinct = 0;       // distinct packets among them
    bool statesOk = false;  // every free packet marked free, links and tail sound
    u32 queuedOnPorts = 0;  // packets on all port queues
    u32 waiters = 0;        // all waiter counts of all queues
};
PoolReport poolReport();
