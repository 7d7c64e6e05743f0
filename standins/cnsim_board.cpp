// The CN stand-in's board link: the CN's side of the board mailbox, so that
// cnsim runs its data link over the simulated board of the library's PC
// (channel types 2 and 3 before NT, 6 through the NxCom driver).
//
// The window belongs to a namespace, so with --board-link cnsim runs in the
// SAME NX_NS as the library (its own NX_ROOT may differ); boardsim must have
// created the window first. On a dual-port board the CN reaches the mailbox
// through the window (the same RAM the PC sees); on an FPGA board it uses
// the mailbox RAM of the optical node the PC's probe finds (the lowest node
// present), as the CN sits at the far end of the optical link.
//
// Roles are the PC's mirrored: the CN takes the PC's frames from TxFrame
// (TxReady 0xFFFF -> it copies and writes 0) and sends into RxFrame (waits
// for RxReady 0, copies, writes 0xFFFF). A poller thread watches TxReady (a
// short spin after activity, else every millisecond), takes the frame,
// passes it through the owner's filter (fault injection), hands it to the
// engine (the deliver hook) and lets the owner step (frameQueued).
//
// Callers: cnsim_link.cpp with --board-link (once at start); the engine's
// steps (DevWrite, DevCtrl in the timer thread). Never: hold the board lock
// across two words; wait unboundedly (a send waits at most kCnSendWaitMs).
#include "cnsim.h"

#include "BoardProtocolHw.h"
#include "Hardware.h"
#include "MailboxModel.h"
#include "NxErrors.h"

#include <chrono>
#include <cstring>

namespace cnsim {

namespace {
constexpr u32 kCnSendWaitMs = 200;  // the PC steps at least every 20 ms
constexpr u32 kSpinAfterActivityMs = 5;
}  // namespace

std::unique_ptr<BoardLink> BoardLink::create(const TransportHooks& hooks, u32* error) {
    *error = 0;
    if (!Hw::present()) {
        *error = kErrInitLrbError;
        return nullptr;
    }
    std::unique_ptr<BoardLink> b(new BoardLink);
    b->hooks_ = hooks;
    u32 kind = Hw::kBoardDualPort;
    u8 node = 0;
    Hw::withMailboxModel([&](Hw::MailboxModel& m) {
        kind = m.kind;
        for (u32 i = 0; i < Hw::kFpgaModelNodes; ++i) {
            if (m.nodes[i].present) {
                node = static_cast<u8>(i);
                break;
            }
        }
    });
    if (kind == Hw::kBoardNone) {
        *error = kErrInitLrbError;
        return nullptr;
    }
    b->window_.stop = &b->stop_;
    b->access_ = b->window_.access();
    if (kind == Hw::kBoardFpga) b->words_ = std::make_unique<Hw::NodeRamWords>(node, &b->stop_);
    else b->words_ = std::make_unique<Board::DualPortWords>(b->access_);
    b->fpga_ = kind == Hw::kBoardFpga;
    b->node_ = node;
    b->wire("CNBoard", 995);
    return b;
}

BoardLink::~BoardLink() { close(); }

u32 BoardLink::open() {
    if (poller_.joinable()) return 0;
    // The CN starts with its receive half free and nothing of its own waiting.
    words_->write(Board::kTxReady, Board::kMailboxFree);
    words_->write(Board::kRxReady, Board::kMailboxFree);
    return startPoller();
}

u32 BoardLink::close() {
    stopPoller();
    return 0;
}

u32 BoardLink::write(const TS_FRAME* f, u32* n) {
    *n = 0;
    const u32 size = frameSize(f->Bytes);
    if (Board::mailboxSend(*words_, Board::kCnSide, f->Bytes, size, kCnSendWaitMs) != Board::TxResult::kSent) {
        counters.sendFailures.fetch_add(1);
        return kErrWriteDatalinkChannelError;
    }
    counters.sent.fetch_add(1);
    *n = size;
    return 0;
}

void BoardLink::pollLoop() {
    u32 lastActivity = Win::tickCount();
    while (!stop_.load()) {
        u32 n = 0;
        const Board::RxResult r = Board::mailboxReceive(*words_, Board::kCnSide, frame_.Bytes, &n);
        if (r == Board::RxResult::kFrame) {
            lastActivity = Win::tickCount();
            if (deliver(frame_.Bytes, n)) counters.accepted.fetch_add(1);
            else counters.dropped.fetch_add(1);
            continue;
        }
        if (r == Board::RxResult::kRejected) counters.rejected.fetch_add(1);
        if (Win::tickCount() - lastActivity < kSpinAfterActivityMs) std::this_thread::yield();
        else Win::sleepMs(1);
    }
}

}  // namespace cnsim
