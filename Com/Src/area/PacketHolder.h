// Who holds which packet, and who owns which private sync channel: one mark
// per packet and per channel record in the named mapping "PacketHolders" of
// the namespace (the shared area's layout stays as it is). A mark names a
// process by its id and its start time, so a process id the system gives
// again to a new process does not make the old holder's packets look alive.
//
// A packet's mark is set when a process takes it (from the pool or off a
// port), before the packet counts as owned, and cleared once it is released
// or queued on a port (after it is in the queue), and when it is handed to
// the data link: a queued packet belongs to the owner of its port's channel,
// one in the link's windows to the link (a link reset returns it). So a
// process that dies in the middle of either leaves an owned packet that names
// it, or one in a queue. A packet whose mark is 0 has no known holder and is
// never reclaimed.
//
// Callers: the pool and port primitives (one store per take and per
// release, under the global lock), the data link's hand-over, the channel
// open (the owner of the record), the channel server's watch
// (reclaimDeadHolders, about once a second).
// Never: reclaim a packet that is not owned, or whose holder is alive or
// unknown; close a channel other than a private one (42 to 59).
#pragma once

#include "ComInternal.h"

#include <atomic>

constexpr u32 kHolderMarks = kNumPackets + kNumChanRecords;

struct HolderMarks {
    std::atomic<u64*> marks{nullptr};  // the mapping's view, null when not had
    u64 self = 0;                      // this process's mark, 0 when unknown
};
extern HolderMarks gHolderMarks;

// The mark of the process pid as it runs now (its start time read from the
// system), 0 when it is not running or cannot be read.
u64 holderMarkOf(u32 pid);
// False only when the process the mark names has surely ended: no process of
// that id, one started at another time (the id reused), or one whose threads
// have all ended (a zombie not yet reaped). A mark that cannot be judged
// counts as alive.
bool holderAlive(u64 mark);

// Opens (or creates) the mapping once per process; the pool's build clears
// it (clear). Under the global lock.
void openHolderMarks(bool clear);
void closeHolderMarks();

inline void storeMark(u32 index, u64 v) {
    u64* m = gHolderMarks.marks.load(std::memory_order_relaxed);
    if (m != nullptr && index < kHolderMarks) std::atomic_ref<u64>(m[index]).store(v, std::memory_order_relaxed);
}
inline u64 loadMark(u32 index) {
    u64* m = gHolderMarks.marks.load(std::memory_order_relaxed);
    return m != nullptr && index < kHolderMarks ? std::atomic_ref<u64>(m[index]).load(std::memory_order_relaxed) : 0;
}
inline u32 packetIndex(const s_packet* p) { return static_cast<u32>(p - gProc.PRam->packet_buf); }

// The calling process holds the packet now / holds it no more.
inline void markHeld(s_packet* p) { storeMark(packetIndex(p), gHolderMarks.self); }
inline void markHandedOver(s_packet* p) { storeMark(packetIndex(p), 0); }
// The packet of a handle is handed to the data link.
inline void markHandedToLink(const u8* handle) {
    if (s_packet* p = packetFromHandle(handle)) markHandedOver(p);
}
// The calling process owns the channel record from its open on.
inline void markChannelOwner(u32 record) {
    if (record < kNumChanRecords) storeMark(kNumPackets + record, gHolderMarks.self);
}

// The channel server's watch: the packets held by processes that died go
// back to the pool, and their private sync channels are closed (with the
// CN as a normal close does, each bounded by closeTimeoutMs) and their ports
// emptied. Returns how many packets and channels it gave back.
struct ReclaimReport {
    u32 packets = 0;
    u32 channels = 0;
};
ReclaimReport reclaimDeadHolders(u32 closeTimeoutMs);
// The bound of each close the watch makes.
constexpr u32 kDeadChannelCloseMs = 2000;
// The shut-down of a program a stop signal ends, once its other threads
// have left the library (each of them would have closed its own): the
// private sync channels this process holds, closed the same way, all of
// them within boundMs. Returns how many.
u32 closeOwnChannels(u32 boundMs);

// Without a link there is no channel server: every process started in local
// mode runs the watch in its live time-out thread instead (set by its
// start-up, cleared at its shut-down). Several processes may run it at once:
// each free and close is judged again under the locks.
void watchDeadHoldersHere(bool on);
bool watchesDeadHoldersHere();
