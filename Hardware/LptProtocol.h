// The parallel-port byte protocol, written once: the nibble handshake on the
// data port (0x378, written by the PC) and the status port (0x379, read by the
// PC), the escaped framing of data-link frames, the transmit request, the
// resynchronisation of the handshake, and the CN's side of the same link. It
// runs over an accessor (8-bit reads and writes of a port, a millisecond
// clock, an optional stop request), so the library's parallel transport, the
// NxCom driver's parallel mode and the CN stand-in share one implementation
// over their own way of reaching the ports.
//
//   port          bits  use
//   data 0x378    0-3   a nibble to the CN
//   data 0x378    4     strobe
//   status 0x379  3-6   a nibble from the CN
//   status 0x379  7     handshake line from the CN
//
// Handshake (both directions): a strobe rising edge makes the CN drop the
// handshake line, a falling edge makes it raise it. The PC sends a byte as
// its high nibble on a rising edge and its low nibble on the falling edge; it
// receives a byte by raising the strobe (the CN presents the high nibble with
// the line low) and lowering it (the low nibble with the line high).
//
//   byte  meaning
//   0xF1  start of frame
//   0xF2  end of frame
//   0xF0  escape: the next byte (0x00, 0x01, 0x02, 0x05) is the data byte - 0xF0
//   0xF5  transmit request (PC to CN, only as F1 F5 F2)
//
// Callers: the parallel transport DriverLPT (every polled data-link step),
// the NxCom driver's parallel mode (every read and write request), the CN
// stand-in's parallel link (every strobe edge), tests, fuzz target, bench.
//
// Invariants:
//  1. Every wait is bounded: it ends after kWaitPolls reads of the status port
//     AND at least minWaitMs(kWaitPolls) ms (the time that many reads take on
//     a real port), so a simulated port answering in nanoseconds, or a
//     descheduled thread, never times a working peer out early. A stop
//     request ends any wait at once (the operation fails).
//  2. The receiver never stores more than kFrameRoom bytes; a frame is
//     delivered only when its size field lies in kFrameMin .. kFrameRoom and
//     all of its bytes were received in this frame.
//  3. A sent frame never holds a bare control byte: 0xF0, 0xF1, 0xF2 and
//     0xF5 inside a frame go as 0xF0 followed by the byte - 0xF0.
//  4. The resynchronisation ends within kResyncMs ms.
// Never: touch a port other than through the accessor; read or write past
// the caller's buffer.
#pragma once

#include "NxTypes.h"

#include <atomic>

namespace Lpt {

// ---- ports, bits and bytes -----------------------------------------------------

constexpr u16 kDataPort = 0x378;
constexpr u16 kStatusPort = 0x379;
constexpr u8 kStrobe = 0x10;          // data port bit 4
constexpr u8 kNibbleOut = 0x0F;       // data port bits 0-3
constexpr u8 kHandshake = 0x80;       // status port bit 7
constexpr u8 kNibbleInShift = 3;      // status port bits 3-6
constexpr u8 kNibbleInMask = 0x78;

constexpr u8 kEscape = 0xF0;
constexpr u8 kStart = 0xF1;
constexpr u8 kEnd = 0xF2;
constexpr u8 kTxRequest = 0xF5;

// True for the bytes that go escaped inside a frame.
constexpr bool needsEscape(u8 b) { return b == 0xF0 || b == 0xF1 || b == 0xF2 || b == 0xF5; }
// The largest encoding of n frame bytes (start, each byte escaped, end).
constexpr u32 maxEncoded(u32 n) { return 2 + 2 * n; }

// ---- counts and limits -----------------------------------------------------------

constexpr u32 kWaitPolls = 60000;      // status reads of one handshake wait
constexpr u32 kPollMicros = 1;         // one status read of a real port takes about 1 us
// The least time a wait of `polls` reads lasts (60 ms for kWaitPolls).
constexpr u32 minWaitMs(u32 polls) { return (polls * kPollMicros + 999) / 1000; }
constexpr u32 kResyncMs = 2000;        // deadline of one resynchronisation
constexpr u32 kResyncRounds = 6;
constexpr u32 kTxRequestAttempts = 10;
constexpr u32 kWriteAttempts = 5;
constexpr u32 kZeroLimit = 5120;       // zero bytes in a row a receive accepts
constexpr u32 kFrameRoom = 1006;       // bytes a receive stores
constexpr u32 kFrameMin = 6;           // the smallest size field accepted
constexpr u16 kByteFailed = 0xFFFF;    // result of a byte operation whose wait ran out

// ---- the accessor ----------------------------------------------------------------

// How one user reaches the two ports. ctx is the user's own; tickMs is a
// wrapping millisecond clock; stop, when not null, asks the running operation
// to end (a transport being closed, a driver being unloaded).
struct PortAccess {
    void* ctx;
    u8 (*read8)(void* ctx, u16 port);
    void (*write8)(void* ctx, u16 port, u8 value);
    u32 (*tickMs)(void* ctx);
    bool (*stop)(void* ctx);
};

// The ports of the simulated board of this namespace (Hw::portRead and
// Hw::portWrite), the clock Win::tickCount; `stop`, when not null, is a stop
// request while it reads nonzero. A write of the data or status port also
// wakes the other side (a named event of the namespace each), and a status
// read that sees no change for a while waits up to 1 ms for the peer's next
// write, so a handshake on a busy machine costs a wake-up, not a time slice.
PortAccess hwPorts(const std::atomic<u32>* stop = nullptr);
// The CN's poller: waits until a PC wrote the simulated data port (true) or
// maxMs passed (false).
bool hwAwaitData(u32 maxMs);
// The machine's real parallel port through in/out instructions. Needs
// enableRealPorts() first (I/O permission for the two ports, root only;
// false when the permission is refused or the machine has no port I/O).
// The permission is per thread: every other thread asks for it at its first
// access, and one that is refused reads 0 and drops its writes.
bool enableRealPorts();
PortAccess realPorts(const std::atomic<u32>* stop = nullptr);

// A short pause between two polls of a simulated port (well under a real
// port's read time), so that the peer polling the same cells gets its turn.
void relaxPoll();

// ---- the PC's side ---------------------------------------------------------------

// Receives one byte: the byte, or kByteFailed when a wait ran out (or a stop).
u16 PhysRxByte(const PortAccess& io);
// Sends one byte: 0, or kByteFailed when a wait ran out (or a stop).
u16 PhysTxByte(const PortAccess& io, u8 b);
// Brings the handshake back to rest (strobe low, line high), within
// kResyncMs; true when it got there. Callers ignore the result.
bool sResyncLPT(const PortAccess& io);
// Sends F1 F5 F2; a failed byte resynchronises and starts the sequence again,
// at most kTxRequestAttempts times, ending early on a stop request. True when
// one sequence went through.
bool SendTXRequest(const PortAccess& io);

enum class RxStatus : u8 {
    kFrame,       // a frame: *frameSize bytes in the buffer
    kByteFailed,  // a byte wait ran out: resynchronised
    kZeroLimit,   // more than kZeroLimit zero bytes in a row: resynchronised
    kBadFrame,    // an end byte after a frame too short or with a bad size field: no resync
    kStopped,     // a stop request
};
// Receives one escaped frame into buf (room kFrameRoom bytes). *frameSize is
// the frame's size field on kFrame, 0 otherwise.
RxStatus receiveFrame(const PortAccess& io, u8* buf, u32* frameSize);
// A read of the NxCom driver's parallel mode: SendTXRequest, then receiveFrame.
RxStatus requestFrame(const PortAccess& io, u8* buf, u32* frameSize);

// Sends `size` bytes of `frame` as one escaped frame, once (a failed byte
// ends it at once): true when every byte went.
bool sendFrameOnce(const PortAccess& io, const u8* frame, u32 size);
// Up to kWriteAttempts sendFrameOnce, resynchronising after each failure and
// ending early on a stop request: true when one attempt went through.
bool sendFrame(const PortAccess& io, const u8* frame, u32 size);

// Encodes n frame bytes into out (room maxEncoded(n)): the bytes written.
u32 encodeFrame(const u8* frame, u32 n, u8* out);

// What this thread's calls did (tests, benchmarks; never reset by the protocol).
struct Stats {
    u32 byteFailures;      // byte operations whose wait ran out
    u32 resyncs;           // sResyncLPT calls
    u32 txRequests;        // transmit request sequences started
    u32 writeAttempts;     // sendFrameOnce calls
    u32 confirmFailures;   // second reads that did not confirm the handshake line
};
Stats& statsThisThread();

// ---- the CN's side ---------------------------------------------------------------

// The CN's end of the link: it watches the data port's strobe and drives the
// status port. In receive mode each rising edge latches the high nibble and
// drops the line, each falling edge latches the low nibble, raises the line
// and hands the byte to the unframer; a frame F1 F5 F2 is a transmit request,
// any other frame with a good size field goes to the link. A transmit request
// switches to transmit mode with the link's next frame, or with the empty
// frame F1 F2 when the link has nothing to send: the PC's receiver rejects it
// without a resynchronisation, so the PC's data-link step goes on to send its
// own frames (an idle answer that is a frame would take every step). Each
// rising edge then presents a high nibble with the line low, each falling
// edge a low nibble with the line high. After the frame's end byte, or when
// no edge came for kCnStallMs while transmitting, it returns to receive mode.
class CnPeer {
public:
    struct Link {
        void* ctx;
        // A frame from the PC: its size field's bytes (kFrameMin .. kFrameRoom).
        void (*received)(void* ctx, const u8* frame, u32 size);
        // The frame answering a transmit request, written into buf (room
        // kFrameRoom): its size, up to kFrameRoom; 0 when there is none.
        u32 (*nextFrame)(void* ctx, u8* buf);
    };
    static constexpr u32 kCnStallMs = 500;  // longer than a PC descheduled on a busy machine

    CnPeer(const PortAccess& io, const Link& link) : io_(io), link_(link) {}
    // Receive mode, the line high, the strobe taken as it is now.
    void reset();
    // One look at the data port: true when a strobe edge was handled.
    bool poll();
    bool transmitting() const { return txLen_ != 0; }

    struct Counters {
        u32 frames;         // frames handed to the link
        u32 requests;       // transmit requests answered
        u32 idle;           // of them, with the empty frame
        u32 rejected;       // end bytes after a frame with a bad size field
        u32 abandoned;      // transmits cut by a stall
    };
    Counters counters{};

private:
    void onRising(u8 data);
    void onFalling(u8 data);
    void rxByte(u8 b);
    void startTransmit();
    void writeStatus(u8 s) { io_.write8(io_.ctx, kStatusPort, s); }

    PortAccess io_;
    Link link_;
    bool strobe_ = false;
    u8 hi_ = 0;
    u32 lastEdgeMs_ = 0;
    // receive
    u8 rx_[kFrameRoom]{};
    u32 rxPos_ = 0;
    bool rxEscape_ = false;
    bool rxBare_ = false;   // the frame so far is exactly one bare 0xF5
    // transmit
    u8 frame_[kFrameRoom]{};
    u8 tx_[maxEncoded(kFrameRoom)]{};
    u32 txLen_ = 0;
    u32 txPos_ = 0;
};

}  // namespace Lpt
