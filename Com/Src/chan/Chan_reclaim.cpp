// The holder marks of packets and private sync channels ("PacketHolders"),
// the judgement whether their holder still runs, and the channel server's
// watch that gives back what a process that died still held.
//
// Callers: the queue start-up and detach (open and close of the marks), the
// channel server's wait loop (reclaimDeadHolders, about once a second), the
// live time-out thread of a process started in local mode (every period of
// the live check), the shut-down of a program a stop signal ends (its own
// channels), the tests.
// Never: free under a live or unknown holder; judge a mark without its start
// time; hold the global lock while the system is asked about processes or
// while a channel close waits for the CN.
#include "PacketHolder.h"

#include "ChanInternal.h"

HolderMarks gHolderMarks;

namespace {

Win::Handle gMarksMap = nullptr;
std::atomic<bool> gWatchHere{false};

u64 markFrom(u32 pid, u64 startTicks) { return (static_cast<u64>(static_cast<u32>(startTicks)) << 32) | pid; }

}  // namespace

u64 holderMarkOf(u32 pid) {
    u64 start = 0;
    if (pid == 0 || Win::lookAtProcess(pid, &start) != Win::ProcessLook::kRunning) return 0;
    return markFrom(pid, start);
}

bool holderAlive(u64 mark) {
    const u32 pid = static_cast<u32>(mark);
    if (pid == 0) return true;  // no holder named: nothing to judge
    if (mark == gHolderMarks.self) return true;
    u64 start = 0;
    switch (Win::lookAtProcess(pid, &start)) {
    case Win::ProcessLook::kNone: return false;
    case Win::ProcessLook::kUnknown: return true;
    case Win::ProcessLook::kRunning: break;
    }
    return markFrom(pid, start) == mark;  // else the id was given to a new process
}

void watchDeadHoldersHere(bool on) { gWatchHere.store(on); }
bool watchesDeadHoldersHere() { return gWatchHere.load(); }

void openHolderMarks(bool clear) {
    if (gHolderMarks.marks.load() == nullptr) {
        if (gHolderMarks.self == 0) gHolderMarks.self = holderMarkOf(Win::currentProcessId());
        bool created = false;
        gMarksMap = Win::createMapping("PacketHolders", kHolderMarks * sizeof(u64), &created);
        void* v = gMarksMap ? Win::mapView(gMarksMap) : nullptr;
        if (v == nullptr && gMarksMap != nullptr) {
            Win::closeHandle(gMarksMap);
            gMarksMap = nullptr;
        }
        gHolderMarks.marks.store(static_cast<u64*>(v));
    }
    if (clear)
        for (u32 i = 0; i < kHolderMarks; ++i) storeMark(i, 0);
}

// The view stays mapped: a thread of this process may still be storing a
// mark as the process detaches.
void closeHolderMarks() {
    gHolderMarks.marks.store(nullptr);
    if (gMarksMap != nullptr) Win::closeHandle(gMarksMap);
    gMarksMap = nullptr;
}

namespace {

constexpr u32 kMaxJudged = 64;  // distinct holders judged in one round

// The private sync and asynchronous channels (42 to 59): the shared sync
// channel (41) and the default channels (0, 1, 5) belong to every process and
// are never closed for one.
bool privateRecord(u32 record) {
    const u32 id = chanIdOf(record);
    return id > kFirstComChannel && id <= kLastComChannel;
}

bool channelHeld(u32 record) {
    const s_chan& c = chanRec(record);
    return c.ChannelType == kTypeClient && c.ChannelStatus != kStatusClosed;
}

struct DeadSet {
    u64 marks[kMaxJudged] = {};
    u32 n = 0;
    bool has(u64 m) const {
        for (u32 i = 0; i < n; ++i)
            if (marks[i] == m) return true;
        return false;
    }
};

// The distinct holders named now (under the lock), judged without it.
DeadSet findDead() {
    u64 named[kMaxJudged];
    u32 n = 0;
    auto note = [&](u64 m) {
        if (m == 0 || m == gHolderMarks.self || n == kMaxJudged) return;
        for (u32 i = 0; i < n; ++i)
            if (named[i] == m) return;
        named[n++] = m;
    };
    {
        GlobalLock g;
        const u16 made = madePackets(*gProc.PRam);
        for (u32 i = 0; i < made && i < kNumPackets; ++i)
            if (packetState(&gProc.PRam->packet_buf[i]) == kPacketOwned) note(loadMark(i));
        for (u32 r = 0; r < kNumChanRecords; ++r)
            if (privateRecord(r) && channelHeld(r)) note(loadMark(kNumPackets + r));
    }
    DeadSet dead;
    for (u32 i = 0; i < n; ++i)
        if (!holderAlive(named[i])) dead.marks[dead.n++] = named[i];
    return dead;
}

u32 releaseDeadPackets(const DeadSet& dead) {
    u32 freed = 0;
    GlobalLock g;
    const u16 made = madePackets(*gProc.PRam);
    for (u32 i = 0; i < made && i < kNumPackets; ++i) {
        s_packet* p = &gProc.PRam->packet_buf[i];
        if (packetState(p) != kPacketOwned || !dead.has(loadMark(i))) continue;
        if (release_packet(handleOf(p)) == 0) ++freed;  // clears the mark
    }
    return freed;
}

// A dead owner's channel closed as its owner would have closed it: an open
// (or half-opened, or half-closed) record is closed with the CN, and the
// close empties its port and frees the record whatever the CN answers.
u32 closeDeadChannels(const DeadSet& dead, u32 closeTimeoutMs) {
    u32 closed = 0;
    for (u32 r = 0; r < kNumChanRecords; ++r) {
        bool due = false;
        {
            GlobalLock g;
            due = privateRecord(r) && channelHeld(r) && dead.has(loadMark(kNumPackets + r));
        }
        if (!due) continue;
        due = false;
        {
            ChannelLock cl(r);  // a lock its owner died holding is taken over
            GlobalLock g;
            if (privateRecord(r) && channelHeld(r) && dead.has(loadMark(kNumPackets + r))) {
                // Ours while we close it: should this process die in the
                // close, the record names a dead owner again, and the next
                // watch closes it (a cleared mark would leave it half-closed,
                // its port's packets with it, for good).
                markChannelOwner(r);
                chanRec(r).ChannelStatus = kStatusOpen;
                due = true;
            }
        }
        if (!due) continue;
        CloseClientChannel(r, closeTimeoutMs);
        ++closed;
    }
    return closed;
}

// The marks are there to judge by: the area attached and its marks open.
bool marksOpen() { return gProc.PRam != nullptr && gHolderMarks.marks.load() != nullptr; }

}  // namespace

u32 closeOwnChannels(u32 boundMs) {
    if (!marksOpen() || gHolderMarks.self == 0) return 0;
    DeadSet own;
    own.marks[own.n++] = gHolderMarks.self;
    WaitBound bound(boundMs);
    return closeDeadChannels(own, kNoLimit);
}

ReclaimReport reclaimDeadHolders(u32 closeTimeoutMs) {
    ReclaimReport rep;
    if (!marksOpen()) return rep;
    const DeadSet dead = findDead();
    if (dead.n == 0) return rep;
    // The packets first: the closes need free packets to send.
    rep.packets = releaseDeadPackets(dead);
    rep.channels = closeDeadChannels(dead, closeTimeoutMs);
    return rep;
}
