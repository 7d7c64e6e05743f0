// The LRB inputs thread: every 20 ms it copies the function keys to the CN's
// "FUNCBTN" and carries the LRB board's analog inputs (the MI words) to the
// CN's I/O area, on FPGA boards (type 11) only. One thread in the whole system
// (the shared flag bRfshLRBInputsThread), in the process that started it.
//
// Callers: InstallRfshPCLRBInputsThread / TerminateRfshPCLRBInputsThread
// (outside programs, once each); the thread itself runs every 20 ms.
// Invariants:
//  1. Terminate returns within about 2 s, whatever the thread is doing; a
//     thread that has not ended by then is forgotten (left to end by itself).
//  2. The thread takes the global lock only to start; before NT it drives the
//     analog registers (through the board accessors) as their only user.
// Never: start a second thread in the system; write to the CN under the lock.
#include "IorfshInternal.h"

#include "Edge.h"
#include "MemPacket.h"
#include "Softkey.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr u32 kPeriodMs = 20;
constexpr u32 kStopWaitMs = 2000;
constexpr u8 kFpgaBoard = 11;

struct Runner {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    bool done = false;
    std::thread thread;
};
std::mutex gRunnerLock;
std::shared_ptr<Runner> gRunner;  // the thread of this process, when it started one

u8 boardType() { return gProc.PRam ? gProc.PRam->bLRBId : kNoBoardType; }

void writeAnalog(u32 channel, u16 value) {
    const s_ram* r = gProc.PRam;
    if (!r || channel >= gIo.LRBAnalogInToRfsh) return;
    (void)WriteRemoteMemWord(r->dwRemoteDefcnSharedAddress + gIo.LRBAnalogIn[channel].dwSharedOff, value, 0);
}

void body(std::shared_ptr<Runner> run) {
    s_reg funcBtn{};
    const bool keys = gProc.PrivateCOM_ComunicationChannel != 0 && get_reg_by_name("FUNCBTN", &funcBtn) == 0;
    std::unique_lock<std::mutex> lk(run->m);
    while (!run->cv.wait_for(lk, std::chrono::milliseconds(kPeriodMs), [&] { return run->stop; })) {
        lk.unlock();
        if (boardType() == kFpgaBoard) {
            if (keys) (void)write_regbyte(&funcBtn, 0, static_cast<u8>(GetKeyVal(4)));
            if (CheckWinXP()) {
                u16 samples[2] = {};
                if (kbdReadAnalogSamples(samples))
                    for (u32 k = 0; k < gIo.LRBAnalogInToRfsh && k < 2; ++k) writeAnalog(k, samples[k]);
            } else if (std::atomic_ref<u32>(IOGenErr).load(std::memory_order_relaxed) == 0 &&
                       gIo.LRBAnalogInToRfsh != 0) {
                lrbWrite8(kLrbAnalogData, 0);  // start a conversion
                for (int i = 0; i < 30; ++i) (void)lrbRead8(kLrbAnalogDelay);
                const u8 v = lrbRead8(kLrbAnalogData);
                u8 cur = gIo.LRBAnalogInRfsh < gIo.LRBAnalogInToRfsh ? gIo.LRBAnalogInRfsh : 0;
                writeAnalog(cur, v);
                cur = static_cast<u8>(cur + 1 < gIo.LRBAnalogInToRfsh ? cur + 1 : 0);
                gIo.LRBAnalogInRfsh = cur;
                lrbWrite8(kLrbAnalogSel, gIo.LRBAnalogIn[cur].bNumIO);
            }
        }
        lk.lock();
    }
    run->done = true;
    run->cv.notify_all();
}

}  // namespace

NXAPI void InstallRfshPCLRBInputsThread(void) {
    edgeVoid([&] {
        if (boardType() != kFpgaBoard || gProc.PRam == nullptr) return;
        std::lock_guard<std::mutex> g(gRunnerLock);
        {
            GlobalLock lock;
            if (gProc.PRam->bRfshLRBInputsThread != 0) return;
            gProc.PRam->bRfshLRBInputsThread = 1;
        }
        auto run = std::make_shared<Runner>();
        try {
            run->thread = std::thread(body, run);
        } catch (...) {
            GlobalLock lock;
            gProc.PRam->bRfshLRBInputsThread = 0;
            return;
        }
        gRunner = run;
    });
}

NXAPI void TerminateRfshPCLRBInputsThread(void) {
    edgeVoid([&] {
        std::shared_ptr<Runner> run;
        {
            std::lock_guard<std::mutex> g(gRunnerLock);
            run = std::move(gRunner);
        }
        if (!run) return;
        bool ended;
        {
            std::unique_lock<std::mutex> lk(run->m);
            run->stop = true;
            run->cv.notify_all();
            ended = run->cv.wait_for(lk, std::chrono::milliseconds(kStopWaitMs), [&] { return run->done; });
        }
        if (ended) run->thread.join();
        else run->thread.detach();  // it holds its own reference to the runner
        if (gProc.PRam) {
            GlobalLock lock;
            gProc.PRam->bRfshLRBInputsThread = 0;
        }
    });
}
