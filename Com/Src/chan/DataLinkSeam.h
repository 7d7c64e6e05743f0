// The channel layer's view of the data link: whether the link is ready,
// whether waiting threads drive it (polled transports), one engine step, the
// transmit queue of a channel, the sizing of a channel's transmit ring, the
// protocol version in use and the largest payload of one frame.
//
// Callers: the channel layer (every open, send and wait), send_to_port (every
// packet for a remote channel), the block transfer (fragment size). The data
// link installs its implementation at start-up; until then, and in local mode,
// the "no link" implementation answers. Tests install a scripted peer.
//
// Contract of each operation (every implementation keeps it):
//   ready()       true when sends may be made: always in polled and local mode.
//   polled()      true when a waiting thread must run step() itself.
//   step()        one engine step; nonzero asks the server thread to stop.
//   queueTx()     takes the packet over in every case: 0 queued, 4186 no
//                 transmit credit on the channel, 4185 transmit ring full (the
//                 packet is then returned to the pool). Called under the
//                 global lock.
//   allocTxQueue() sizes the channel's transmit ring to n (<= 60), returns the
//                 packets still waiting in it to the pool and reports in
//                 *unacked (when given) how many frames of the channel are sent
//                 and not yet acknowledged. Called under the global lock.
//   wake()        wakes the engine's server thread (threaded transports); it
//                 offers again the frames it holds for want of room.
//   claimReceive() true when the calling thread, about to wait for a frame,
//                 now reads the transport itself (receiveHere) until it
//                 calls releaseReceive; false: it waits on its port.
//   receiveHere() waits up to ms for frames, reads them and runs their steps
//                 in this thread: 1 frames came, 0 none, -1 the transport is
//                 gone (the wait goes on on the port). Without the global lock.
//   framesQueued() frames read and not yet handled (under the global lock);
//                 stepReceived() handles them in this thread: false when
//                 they are left to the server thread (woken), which then
//                 hands the frames over: the wait goes on on the port.
//   releaseReceive() gives the claim back; othersWait: another thread waits
//                 for a frame (the channel server's receiver reads on).
//   offerReceive() the calling thread, refused the claim and about to wait
//                 on the port of record slot, takes the claim when it is
//                 handed to it; false: it cannot (it waits on its port only).
//   withdrawReceive() it waits no more; true when the claim is its own now.
//   receiveHandedHere() the claim is the calling thread's (handed to it).
//   handReceive() gives the caller's claim to the thread offered on slot
//                 (the caller then wakes it on its port); false: none there.
//                 These four under the global lock.
//   stepQueued()  in the channel server on a threaded link, the steps of
//                 what the calling thread just queued run in it (unless
//                 another thread of the server steps already, which then
//                 does them), instead of after a wake-up of the server
//                 thread; elsewhere nothing. Without the global lock.
//   version()     1, 2 or 3.
//   maxDataSize() largest payload of one data frame (995 without a link).
//
// Never: keep a packet handed to queueTx without queueing it; take a channel
// lock (the callers may hold one).
#pragma once

#include "NxTypes.h"

class DataLinkSeam {
public:
    virtual ~DataLinkSeam() = default;
    virtual bool ready() = 0;
    virtual bool polled() = 0;
    virtual u32 step() = 0;
    virtual u32 queueTx(u32 channel, u8* handle) = 0;
    virtual u32 allocTxQueue(u32 channel, u32 n, u32* unacked) = 0;
    virtual void wake() {}
    virtual bool claimReceive() { return false; }
    virtual i32 receiveHere(u32) { return -1; }
    virtual void releaseReceive(bool) {}
    virtual bool offerReceive(u32) { return false; }
    virtual bool withdrawReceive(u32) { return false; }
    virtual bool receiveHandedHere() { return false; }
    virtual bool handReceive(u32) { return false; }
    virtual bool framesQueued() { return false; }
    virtual bool stepReceived() { return false; }
    virtual void stepQueued() {}
    virtual u32 version() = 0;
    virtual u32 maxDataSize() = 0;
};

// Installs an implementation (null: back to "no link"); returns the previous
// one. Installed once at start-up, or by a test before it opens channels.
DataLinkSeam* setDataLinkSeam(DataLinkSeam* seam);
DataLinkSeam& dataLinkSeam();

// Short forms used by the channel layer. A link whose channel server has
// gone (a client's watch, ServerMark.h) is not ready until a new one runs.
bool applicationServerLost();
inline bool dlReady() { return dataLinkSeam().ready() && !applicationServerLost(); }
inline bool dlPolled() { return dataLinkSeam().polled(); }
inline u32 dlStep() { return dataLinkSeam().step(); }
inline u32 dlVersion() { return dataLinkSeam().version(); }
inline u32 dlMaxDataSize() { return dataLinkSeam().maxDataSize(); }
