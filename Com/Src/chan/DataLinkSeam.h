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
