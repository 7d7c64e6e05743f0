// Fuzz target of the modem's replies as the dialogue reads them: a dial and
// a hang-up on a port that hands out the input, in virtual time. Before each
// 100 ms round the next chunk of the input arrives (its first byte gives the
// length and whether the port then reports its status as unreadable or a read
// as empty). Each reply phase takes at most 150 characters; the dial lasts at
// most its two phases, the hang-up its escape wait and two phases; what was
// taken is logged exactly as it came.
#include "support/FuzzRoot.h"
#include "Modem.h"
#include "Serial.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

constexpr u32 kConnTmoMs = 4000;
constexpr u32 kEscWaitMs = 200;

// The input's chunks, released one per round.
struct Feed {
    const u8* p = nullptr;
    size_t n = 0, at = 0;
    std::string queued;      // arrived, not yet read
    int failStatus = 0;      // rounds left whose status reads fail
    bool emptyRead = false;  // the next read answers 0
    void release() {
        if (at >= n) return;
        const u8 h = p[at++];
        const size_t len = std::min<size_t>(h & 0x3F, n - at);
        queued.append(reinterpret_cast<const char*>(p + at), len);
        at += len;
        if (h & 0x40) failStatus = 1;
        emptyRead = h & 0x80;
    }
};
Feed gFeed;

class Clock final : public ModemClock {
public:
    u64 now = 0;
    void sleepMs(u32 ms) override {
        now += ms;
        if (ms == 100) gFeed.release();
    }
};
Clock gClock;

class FeedPort final : public Win::SerialPort {
public:
    std::string taken;          // every byte read, in order
    u32 takenInPhase = 0;       // bytes read since the last write
    bool getSettings(Win::SerialSettings*) override { return true; }
    bool setSettings(const Win::SerialSettings&) override { return true; }
    bool setQueues(u32, u32) override { return true; }
    bool purge(bool rx, bool) override {
        if (rx) gFeed.queued.clear();
        return true;
    }
    bool setEventMask(u32) override { return true; }
    u32 waitEvent(u32) override { return 0; }
    i32 queuedBytes() override {
        if (gFeed.failStatus > 0) {
            --gFeed.failStatus;
            return -1;
        }
        return static_cast<i32>(gFeed.queued.size());
    }
    i32 read(u8* buffer, u32 maxBytes) override {
        if (gFeed.emptyRead) {
            gFeed.emptyRead = false;
            return 0;
        }
        const u32 k = std::min<u32>(maxBytes, static_cast<u32>(gFeed.queued.size()));
        std::copy(gFeed.queued.begin(), gFeed.queued.begin() + k, buffer);
        taken.append(gFeed.queued, 0, k);
        gFeed.queued.erase(0, k);
        takenInPhase += k;
        check(takenInPhase <= 150);
        return static_cast<i32>(k);
    }
    Win::SerialWrite write(const u8*, u32 n, u32, u32* written) override {
        takenInPhase = 0;
        *written = n;
        return Win::SerialWrite::kDone;
    }
    bool setDtr(bool) override { return true; }
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string root;  // the run's NX_ROOT

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    root = fuzzroot::make("modem");
    std::atexit(fuzzroot::remove);
    ::setenv("NX_ROOT", root.c_str(), 1);
    ::setenv("NX_NS", ("fuzzmodem" + std::to_string(::getpid())).c_str(), 1);
    std::ofstream(root + "/nxcom.ini") << "[COM]\nMODEM=1\nMODEMFILE=C:\\MODEM.INI\n";
    std::ofstream(root + "/MODEM.INI") << "[GEN]\nINITCMD=ATZ\nTYPE=T\nNUMBER=42\nCONN_TMO=" << kConnTmoMs
                                       << "\nESC_WAIT=" << kEscWaitMs << "\nLOGDIR=C:\\\n";
    modemSetClock(&gClock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    gFeed = Feed{};
    gFeed.p = data;
    gFeed.n = size;
    gClock.now = 0;
    modemResetState();
    FeedPort port;
    check(ModemConnect(&port) == 0);
    // Init phase: 3,000 ms and one round; dial phase: CONN_TMO and one round.
    check(gClock.now <= 3100 + kConnTmoMs + 100);
    const std::string dialLog = slurp(root + "/Modem.log");
    const u64 t0 = gClock.now;
    check(ModemSconnect() == 0);
    check(gClock.now - t0 <= kEscWaitMs + 3100 + 3100);
    const std::string log = slurp(root + "/Modem.log");
    // The log holds the dial's text, then the hang-up's; every byte taken
    // from the port is in it, in order, besides the fixed texts.
    check(log.compare(0, dialLog.size(), dialLog) == 0);
    check(log.size() >= port.taken.size());
    size_t at = 0;
    for (const char c : port.taken) {
        at = log.find(c, at);
        check(at != std::string::npos);
        ++at;
    }
    return 0;
}
