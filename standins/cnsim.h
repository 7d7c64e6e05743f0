// The CN stand-in: what its parts (cnsim.cpp: options, control socket and
// main loop; cnsim_link.cpp: the data-link engine over UDP and the CN's side
// of the channels; cnsim_services.cpp: the services table) share.
//
// The CN is the server of every channel the library opens. A service is one
// entry of kServices: the channels it answers and the function that turns a
// request payload into its reply in place. Later services are added there and
// nowhere else.
//
// Never: touch the library's shared area (the CN is another machine: its own
// namespace, root, pool and engine).
#pragma once

#include "BoardProtocolHw.h"
#include "DevNet.h"
#include "DevSerial_common.h"
#include "Serial.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <condition_variable>
#include <thread>
#include <string>

namespace cnsim {

// One request to a service: the payload of a ch_data packet, answered in
// place. The reply length (0 .. capacity) is returned; a service that cannot
// answer returns kNoReply and the channel answers ch_nack; one that must stay
// silent (a reply lost on the CN) returns kDropReply and nothing is sent.
struct Request {
    u32 channel;
    u8* data;
    u32 length;
    u32 capacity;  // bytes the reply may use (the link's largest payload)
};
constexpr u32 kNoReply = 0xFFFFFFFFu;
constexpr u32 kDropReply = 0xFFFFFFFEu;

struct Service {
    const char* name;
    u32 firstChannel;
    u32 lastChannel;
    u32 (*serve)(Request& r);
};
extern const Service kServices[];
extern const u32 kNumServices;
const Service* serviceFor(u32 channel);

// The echo service's channels (link tests and benchmarks).
constexpr u32 kEchoChannel = 7;
constexpr u32 kEchoFirstMany = 10;
constexpr u32 kEchoLastMany = 29;

struct Options {
    u16 localPort = 0;          // 0: a free port, reported in the ready file
    u16 peerPort = 272;
    std::string peerHost = "127.0.0.1";
    u8 version = 3;
    bool connNak = false;       // refuse every connection with conn_nak
    std::string controlPath;    // local socket of the control commands
    std::string transcriptPath; // requests and replies, one line each
    std::string readyPath;      // written with the bound port once listening
    u32 seed = 1;
    u32 dataTimeoutMs = 0;      // retransmission time-out, 0 = the transport's own
    std::string ptyLink;        // not empty: the link runs over a pseudo-terminal
                                // whose slave is linked here (cnsim_serial.cpp)
    u32 baudRate = 115200;      // the serial line's rate (stall limits only)
    bool boardLink = false;     // the link runs over the board mailbox of this
                                // namespace (cnsim_board.cpp)
    bool lptLink = false;       // the link runs over the parallel port cells of
                                // this namespace (cnsim_lpt.cpp)
};

// What the CN's polled peer links share (the board mailbox, the parallel
// port; cnsim_peerlink.cpp): the transport record wired to their slots, the
// poller thread, the wake-up of the engine's timer thread and the hand-over
// of each frame the poller takes (no DevRead: the frame goes to the engine
// once, through the deliver hook).
class PeerLink {
public:
    virtual ~PeerLink() = default;
    Driver* driver() { return &driver_; }

protected:
    PeerLink() = default;
    // Names the record and points its slots at this link.
    void wire(const char* name, u32 limits);
    // Starts the poller (once) and marks the transport usable.
    u32 startPoller();
    // Stops and joins the poller; the transport is closed afterwards.
    void stopPoller();
    // The poller took a frame of `size` bytes: through the owner's filter to
    // the engine. False when the filter dropped it.
    bool deliver(const u8* frame, u32 size);
    u32 ctrl(i32* pbCheckTimeout);
    u32 resume();

    virtual u32 open() = 0;
    virtual u32 close() = 0;
    virtual u32 write(const TS_FRAME* f, u32* n) = 0;
    virtual void pollLoop() = 0;

    TransportHooks hooks_;
    std::atomic<u32> stop_{0};
    std::thread poller_;
    std::mutex m_;               // the wake-up flag (and what a link queues)
    std::condition_variable cv_;
    bool wake_ = false;
    TS_FRAME frame_{};           // the board poller's receive buffer
    Driver driver_{};
};

// The CN's end of the board mailbox (cnsim_board.cpp).
class BoardLink final : public PeerLink {
public:
    struct Counters {
        std::atomic<u32> accepted{0}, dropped{0}, rejected{0}, sent{0}, sendFailures{0};
    };
    // 0 in *error, or 4142 without a window or with no board.
    static std::unique_ptr<BoardLink> create(const TransportHooks& hooks, u32* error);
    ~BoardLink() override;
    Counters counters;
    bool fpga() const { return fpga_; }
    u8 node() const { return node_; }

private:
    BoardLink() = default;
    u32 open() override;
    u32 close() override;
    u32 write(const TS_FRAME* f, u32* n) override;
    void pollLoop() override;

    Hw::HwWindow window_;
    Board::WindowAccess access_{};
    std::unique_ptr<Board::MailboxWords> words_;
    bool fpga_ = false;
    u8 node_ = 0;
};

// The CN's end of a serial line (cnsim_serial.cpp).
class SerialLink {
public:
    static std::unique_ptr<SerialLink> create(const std::string& linkPath, const TransportHooks& hooks,
                                              u32 baudRate, u32* error);
    Driver* driver() { return &driver_; }
    SerialCounters& counters() { return transport_.counters; }
    const std::string& slaveName() const { return line_->slaveName(); }

private:
    SerialLink() = default;
    std::unique_ptr<Win::PtyLine> line_;
    SerialTransport transport_;
    Driver driver_{};
};

// Fault injection, changed by control commands at any time.
struct Faults {
    std::atomic<u32> dropNext{0};      // drop the next N datagrams received
    std::atomic<u32> dropPercent{0};   // drop this share of datagrams received
    std::atomic<u32> delayMs{0};       // hold every datagram received this long
    std::atomic<bool> connNak{false};
    std::atomic<bool> nakData{false};  // answer ch_data with ch_nack
    // The timer thread looks at the wait it chose this much later (a busy
    // machine that runs it late).
    std::atomic<u32> timerLagMs{0};
};

struct Counters {
    std::atomic<u32> opens{0}, closes{0}, requests{0}, replies{0}, naks{0}, resets{0},
        dropped{0}, refused{0}, replyFailures{0},
        held{0};  // times a request was offered while its answer could not be queued
};

class Cn;
// Builds the CN's link over UDP: 0, or the engine's start code.
std::unique_ptr<Cn> makeCn(const Options& o, u32* error);

class Cn {
public:
    virtual ~Cn() = default;
    virtual u16 boundPort() = 0;
    virtual void resync() = 0;
    // A header-only frame of the kind (fk_ack, fk_nak, fk_sync, fk_conn_nak)
    // and version (0xFF: the link's own) sent to the library as it is, the CN's own link left as it
    // is (a stray frame on the wire): Seq 0, Ack 127, Inst 0. False when the
    // link does not run over UDP.
    virtual bool sendStray(u8 kind, u8 version) = 0;
    virtual std::string stats() = 0;
    virtual void stop() = 0;
    Faults faults;
    Counters counters;
};

}  // namespace cnsim
