// The parallel-port transport (channel type 1, "PARALLELA", record "LPT"):
// data-link frames to the CN over the PC's parallel port, four bits at a time
// with the software handshake of the parallel byte protocol, driven from
// user mode on systems before NT (on NT-family systems type 1 becomes 9 and
// the NxCom driver runs the same protocol). The PC is the master: every
// polled step asks the CN for a frame (LPTCtrl) and reads it (LPTRead); the
// data link's frames go out with LPTWrite.
//
// Ports: by default the simulated board's port space of this namespace
// (0x378 data, 0x379 status; boardsim creates it, cnsim --lpt-link plays the
// CN behind it). With the environment switch NX_LPT_REAL=1 the transport
// drives the machine's real parallel port with in/out instructions after
// asking for I/O permission on the two ports (root only); when that is
// refused, LPTInit answers 4209.
//
// Callers: the data-link engine through the record's slots: LPTInit once per
// process that uses the link, LPTClose when the link stops (any thread),
// LPTCtrl / LPTRead / LPTWrite in every polled step (any thread of any
// process, always under the global lock, so one port user at a time).
// Codes: 0, 4209 (init), 4214 (read), 4215 (write).
//
// Invariants:
//  1. bReceiverExit is set by LPTClose and cleared by LPTInit; while set, a
//     receive ends at its next byte and the request and write retries stop.
//  2. A write never reads past the caller's frame: a size field over 1,006
//     is refused with 4215 and nothing is sent.
// Never: spin without a bound (every wait is the byte protocol's bounded wait).
#include "DataLink.h"
#include "LptProtocol.h"
#include "NxErrors.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

struct LptState {
    std::atomic<u32> bReceiverExit{0};
    Lpt::PortAccess io{};
    bool ready = false;
};
LptState& lpt() {
    static LptState s;
    return s;
}

bool realPortsAsked() {
    const char* v = std::getenv("NX_LPT_REAL");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

u32 LPTInit(Driver*) {
    LptState& s = lpt();
    if (realPortsAsked()) {
        if (!Lpt::enableRealPorts()) return kErrInitDatalinkChannelError;
        s.io = Lpt::realPorts(&s.bReceiverExit);
    } else {
        s.io = Lpt::hwPorts(&s.bReceiverExit);
    }
    s.ready = true;
    s.bReceiverExit.store(0);
    return 0;
}

u32 LPTClose(Driver*) {
    lpt().bReceiverExit.store(1);
    return 0;
}

u32 LPTCtrl(Driver*, i32* pbCheckTimeout) {
    if (pbCheckTimeout) *pbCheckTimeout = 1;
    LptState& s = lpt();
    if (s.ready) Lpt::SendTXRequest(s.io);
    return 1;  // the data link reads the answer with LPTRead
}

u32 LPTRead(Driver*, TS_FRAME* pReceivedFrame, u32* pByteRead) {
    if (pByteRead) *pByteRead = 0;
    LptState& s = lpt();
    if (!s.ready || pReceivedFrame == nullptr || pByteRead == nullptr || s.bReceiverExit.load() != 0)
        return kErrReadDatalinkChannelError;
    u32 size = 0;
    if (Lpt::receiveFrame(s.io, pReceivedFrame->Bytes, &size) != Lpt::RxStatus::kFrame)
        return kErrReadDatalinkChannelError;
    *pByteRead = size;
    return 0;
}

u32 LPTWrite(Driver*, const TS_FRAME* pSentFrame, u32* pByteWrite) {
    if (pByteWrite) *pByteWrite = 0;
    LptState& s = lpt();
    if (!s.ready || pSentFrame == nullptr || pByteWrite == nullptr) return kErrWriteDatalinkChannelError;
    const u32 size = frameSize(pSentFrame->Bytes);
    if (size > sizeof pSentFrame->Bytes) return kErrWriteDatalinkChannelError;
    if (!Lpt::sendFrame(s.io, pSentFrame->Bytes, size)) return kErrWriteDatalinkChannelError;
    *pByteWrite = size;
    return 0;
}

}  // namespace

Driver DriverLPT = makeDriver("LPT", 0, 300, 512,
                              {.DevInit = LPTInit, .DevClose = LPTClose, .DevCtrl = LPTCtrl,
                               .DevRead = LPTRead, .DevWrite = LPTWrite});
