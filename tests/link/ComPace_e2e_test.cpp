// The remote path under competing load (one busy thread per processor at
// normal priority, started by each case), end to end over UDP: this process
// is a program of the control, the channel server program runs the data link
// and cnsim is the CN, each a process of its own; the other programs are
// nxprobe processes in the same namespace.
//
//  - every reply reaches its own caller: four reader threads of this program
//    and four reader programs, each on a sync channel of its own, write a
//    value of their own to a dword of the CN and read it back, the socket
//    read by whichever reader holds the receive claim and the claim handed
//    straight from reader to reader;
//  - a reader killed in the middle of its requests leaves the others running;
//  - a reader alone, reading its replies off its own copy of the channel
//    server's socket (it holds the receive claim while it waits), killed:
//    the readers after it get every reply;
//  - a receive claim whose claimant is gone is taken back within seconds
//    even when its thread ids name a live thread (the system reuses them)
//    or its claimant is killed and not yet reaped;
//  - requests of two programs interleave in order: they count one dword of
//    the CN up in turns, each seeing exactly the other's last write; also
//    with one of them refused its copy of the socket (COM/NETSHARESOCKET=0,
//    so all its frames go through the channel server) and the other
//    stepping the link itself;
//  - no wait of an idle program spins: an attached program and the channel
//    server, idle for 5 s, use under 1 % of a processor each.
#include "ChanInternal.h"
#include "DevNet.h"
#include "MemPacket.h"
#include "UdpLinkTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr u32 kCnBase = 0x00200000;  // cnsim's default base of area 0
constexpr u32 kReaders = 4;

// One busy thread per processor at normal priority while it lives.
class CompetingLoad {
public:
    CompetingLoad() {
        const unsigned n = std::thread::hardware_concurrency() ? std::thread::hardware_concurrency() : 1;
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                u64 spins = 0;
                while (!stop_.load(std::memory_order_relaxed)) ++spins;
                sink_.fetch_add(spins, std::memory_order_relaxed);
            });
    }
    ~CompetingLoad() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }
    CompetingLoad(const CompetingLoad&) = delete;
    CompetingLoad& operator=(const CompetingLoad&) = delete;

private:
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<u64> sink_{0};
};

// Nanoseconds on a processor of every thread of process pid, so far.
u64 cpuNs(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    u64 sum = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) sum += ns;
            std::fclose(f);
        }
    }
    ::closedir(d);
    return sum;
}

// The state letter of process pid ('Z' dead and not yet reaped), or 0.
char processState(int pid) {
    char state = 0;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        int p = 0;
        char name[64];
        if (std::fscanf(f, "%d %63s %c", &p, name, &state) != 3) state = 0;
        std::fclose(f);
    }
    return state;
}

int pidFromFile(const std::string& path) {
    int pid = 0;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
        std::fclose(f);
    }
    return pid;
}

// A reader thread of this program: its own sync channel, a value of its own
// written and read back until told to stop (and at least `least` times).
struct ThreadReader {
    u32 slot = 0;
    std::atomic<u32> good{0}, wrong{0}, failed{0};
    std::atomic<bool> own{true};
    void run(const std::atomic<bool>& stop, u32 least) {
        if (ReserveComSyncChannel() != 0 || chanIdOf(threadState().hTlsComSync) == kFirstComChannel) {
            own.store(false);
            return;
        }
        const u32 addr = kCnBase + 4 * slot;
        for (u32 i = 0; (i < least || !stop.load()) && failed.load() == 0; ++i) {
            const u32 v = (slot << 24) | (i & 0xFFFFFFu);
            u32 got = 0;
            if (WriteRemoteMemDword(addr, v, 0) != 0 || ReadRemoteMemDword(addr, &got) != 0) failed.fetch_add(1);
            else if (got != v) wrong.fetch_add(1);
            else good.fetch_add(1);
        }
        FreeComSyncChannel();
    }
};

class ComPace : public nxtest::UdpLinkTest {
protected:
    void startLink(const char* tag) {
        newLink(tag);
        ASSERT_NO_FATAL_FAILURE(startCn({}, "OPENCHTIMEOUT=5000\n"));
        ASSERT_EQ(0u, init_board(nullptr, 7));
    }
    // A reader program on slot `slot` (count 0: until ended).
    // With `threads`, thread k of it reads on slot + k.
    std::unique_ptr<nxtest::Proc> readerProgram(u32 slot, u32 count, u32 threads = 1) {
        const std::string out = env_->root() + "/reader" + std::to_string(slot) + ".out";
        return std::make_unique<nxtest::Proc>(
            "nxprobe",
            std::vector<std::string>{"cn-rw", "--slot", std::to_string(slot), "--count", std::to_string(count),
                                     "--threads", std::to_string(threads)},
            out);
    }
    // The programs attached to the namespace now, as its area counts them.
    static u32 attached() {
        GlobalLock g;
        return gProc.PProc != nullptr ? gProc.PProc->attachCount : 0;
    }
    // The private sync channels held now, by any program.
    static u32 heldSyncChannels() {
        GlobalLock g;
        u32 n = 0;
        for (u32 r = 0; r < kNumChanRecords; ++r) {
            const s_chan& c = chanRec(r);
            if (chanIdOf(r) > kFirstComChannel && isComChannel(chanIdOf(r)) && c.ChannelType == kTypeClient &&
                c.ChannelStatus != kStatusClosed)
                ++n;
        }
        return n;
    }
    // Waits until every program has printed rounds_ok of at least `least`,
    // at most timeoutMs; false when one has not.
    static bool allReached(std::vector<std::unique_ptr<nxtest::Proc>>& ps, long least, u32 timeoutMs) {
        const u32 t0 = Win::tickCount();
        for (;;) {
            bool all = true;
            for (auto& p : ps)
                if (p && p->value("rounds_ok") < least) all = false;
            if (all) return true;
            if (Win::tickCount() - t0 > timeoutMs) return false;
            Win::sleepMs(20);
        }
    }
};

TEST_F(ComPace, EveryReplyReachesItsOwnCallerWithFourThreadsAndFourPrograms) {
    ASSERT_NO_FATAL_FAILURE(startLink("pacefan"));
    CompetingLoad load;
    constexpr u32 kRounds = 300;
    std::vector<std::unique_ptr<nxtest::Proc>> programs;
    for (u32 i = 0; i < kReaders; ++i) programs.push_back(readerProgram(10 + i, kRounds));
    std::atomic<bool> stop{false};
    ThreadReader readers[kReaders];
    std::vector<std::thread> threads;
    // Each reader thread stays alive after its rounds until the lone reader
    // below is done: a claim its last hand-over left held would be seen.
    std::atomic<u32> finished{0};
    std::atomic<bool> release{false};
    for (u32 i = 0; i < kReaders; ++i) {
        readers[i].slot = 20 + i;
        threads.emplace_back([&, i] {
            readers[i].run(stop, kRounds);
            finished.fetch_add(1);
            while (!release.load()) Win::sleepMs(10);
        });
    }
    for (u32 i = 0; i < kReaders; ++i) {
        EXPECT_EQ(0, programs[i]->wait(120000)) << "reader program " << i << ":\n" << programs[i]->output();
        EXPECT_EQ(static_cast<long>(kRounds), programs[i]->value("rounds_ok")) << programs[i]->output();
        EXPECT_EQ(0, programs[i]->value("wrong"));
    }
    stop.store(true);
    for (u32 t0 = Win::tickCount(); finished.load() < kReaders && Win::tickCount() - t0 < 120000;) Win::sleepMs(10);
    // After the hand-overs, a reader alone takes the claim and reads its own
    // replies, the others still alive.
    {
        const NetCounters& n = libraryNetTransport().counters;
        constexpr u32 kLoneRounds = 100;
        const u32 before = n.receivedHere.load();
        ThreadReader lone;
        lone.slot = 30;
        std::thread t([&] { lone.run(stop, kLoneRounds); });
        t.join();
        EXPECT_TRUE(lone.own.load());
        EXPECT_EQ(0u, lone.failed.load());
        EXPECT_EQ(0u, lone.wrong.load());
        EXPECT_GE(n.receivedHere.load() - before, kLoneRounds)
            << "a lone reader after the hand-overs read few of its replies itself: the claim stayed held";
    }
    release.store(true);
    for (auto& t : threads) t.join();
    for (u32 i = 0; i < kReaders; ++i) {
        SCOPED_TRACE("reader thread " + std::to_string(i));
        EXPECT_TRUE(readers[i].own.load()) << "no sync channel of its own";
        EXPECT_EQ(0u, readers[i].failed.load());
        EXPECT_EQ(0u, readers[i].wrong.load()) << "a reply reached another caller";
        EXPECT_GE(readers[i].good.load(), kRounds);
    }
    // The replies above came by the roads under test: read by a reader of
    // this program for itself or for the others, and the claim passed from
    // one waiting reader to the next.
    const NetCounters& n = libraryNetTransport().counters;
    EXPECT_GT(n.receivedHere.load(), kReaders * kRounds) << "the readers here read few replies themselves";
    EXPECT_GT(n.claimsHanded.load(), 0u) << "the claim never went straight from one reader to another";
}

TEST_F(ComPace, AReaderKilledInTheMiddleOfItsRequestsLeavesTheOthersRunning) {
    ASSERT_NO_FATAL_FAILURE(startLink("pacekill"));
    CompetingLoad load;
    std::vector<std::unique_ptr<nxtest::Proc>> programs;
    for (u32 i = 0; i < kReaders; ++i) programs.push_back(readerProgram(30 + i, 0));
    std::atomic<bool> stop{false};
    ThreadReader readers[kReaders];
    std::vector<std::thread> threads;
    for (u32 i = 0; i < kReaders; ++i) {
        readers[i].slot = 40 + i;
        threads.emplace_back([&, i] { readers[i].run(stop, 0); });
    }
    ASSERT_TRUE(allReached(programs, 100, 60000)) << programs[0]->output();
    // The program reads back to back: the kill lands inside one of its
    // requests (holding its channel, the global lock or a packet).
    programs[0]->kill();
    programs[0].reset();
    u32 before[kReaders];
    for (u32 i = 0; i < kReaders; ++i) before[i] = readers[i].good.load();
    long progBefore[kReaders] = {};
    for (u32 i = 1; i < kReaders; ++i) progBefore[i] = programs[i]->value("rounds_ok");
    bool moved = false, failed = false;
    for (u32 t0 = Win::tickCount(); !moved && !failed && Win::tickCount() - t0 < 60000; Win::sleepMs(20)) {
        moved = true;
        for (u32 i = 0; i < kReaders; ++i) {
            if (readers[i].good.load() < before[i] + 200) moved = false;
            if (readers[i].failed.load() != 0) failed = true;
        }
        for (u32 i = 1; i < kReaders; ++i)
            if (programs[i]->value("rounds_ok") < progBefore[i] + 200) moved = false;
    }
    EXPECT_TRUE(moved) << "the readers did not go on after the kill";
    stop.store(true);
    for (auto& t : threads) t.join();
    for (u32 i = 1; i < kReaders; ++i) {
        EXPECT_TRUE(programs[i]->running()) << "reader program " << i << ":\n" << programs[i]->output();
        programs[i]->stop();
        EXPECT_LE(programs[i]->value("wrong"), 0) << programs[i]->output();
    }
    for (u32 i = 0; i < kReaders; ++i) {
        SCOPED_TRACE("reader thread " + std::to_string(i));
        EXPECT_EQ(0u, readers[i].failed.load());
        EXPECT_EQ(0u, readers[i].wrong.load());
    }
}

// A program whose four threads read back to back, stopped by SIGTERM in the
// middle of their requests, again and again: its shut-down waits for its
// threads to leave the library before it releases what they use, so the
// program ends by its signal (no crash, no report of a sanitizer build)
// within its bound, detached (the area counts it gone, the sync channels of
// its threads are free again at once: five rounds of four need more than
// there are), and a reader program beside it goes on.
TEST_F(ComPace, AProgramStoppedInTheMiddleOfItsThreadsRequestsEndsByItsSignalDetached) {
    ASSERT_NO_FATAL_FAILURE(startLink("pacestop"));
    CompetingLoad load;
    std::vector<std::unique_ptr<nxtest::Proc>> beside;
    beside.push_back(readerProgram(70, 0));
    ASSERT_TRUE(allReached(beside, 100, 60000)) << beside[0]->output();
    const u32 before = attached(), channels = heldSyncChannels();
    for (u32 round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<nxtest::Proc>> stopped;
        stopped.push_back(readerProgram(80, 0, 4));
        // Every thread in its requests, none still in its start-up (its
        // look for a free sync channel), as the test means to stop them.
        ASSERT_TRUE(allReached(stopped, 200, 60000)) << stopped[0]->output();
        for (u32 t0 = Win::tickCount(); stopped[0]->value("threads_ready") != 4 && Win::tickCount() - t0 < 60000;)
            Win::sleepMs(10);
        ASSERT_EQ(4, stopped[0]->value("threads_ready")) << stopped[0]->output();
        ASSERT_TRUE(allReached(stopped, 400, 60000)) << stopped[0]->output();
        const u32 t0 = Win::tickCount();
        stopped[0]->signal(SIGTERM);
        EXPECT_EQ(128 + SIGTERM, stopped[0]->wait(20000)) << stopped[0]->output();
        std::printf("round %u: the program ended %u ms after the signal\n", round, Win::tickCount() - t0);
        EXPECT_EQ(before, attached()) << "the stopped program was not detached";
        EXPECT_EQ(channels, heldSyncChannels()) << "the stopped program's threads still hold sync channels";
        EXPECT_LE(stopped[0]->value("wrong"), 0) << stopped[0]->output();
    }
    const long had = beside[0]->value("rounds_ok");
    ASSERT_TRUE(allReached(beside, had + 200, 60000)) << beside[0]->output();
    EXPECT_TRUE(beside[0]->running());
    beside[0]->stop();
    EXPECT_LE(beside[0]->value("wrong"), 0) << beside[0]->output();
}

TEST_F(ComPace, AReaderKilledWhileItReadsItsOwnRepliesLeavesTheLinkToTheOthers) {
    ASSERT_NO_FATAL_FAILURE(startLink("paceclaim"));
    CompetingLoad load;
    // Alone, the program waits for each reply on the socket itself: the
    // kill lands while it holds the receive claim nearly every time.
    auto alone = readerProgram(60, 0);
    std::vector<std::unique_ptr<nxtest::Proc>> first;
    first.push_back(std::move(alone));
    ASSERT_TRUE(allReached(first, 200, 60000)) << first[0]->output();
    first[0]->kill();
    first.clear();
    // A reader program after it, and reads of this program meanwhile.
    std::vector<std::unique_ptr<nxtest::Proc>> next;
    next.push_back(readerProgram(61, 200));
    ASSERT_EQ(0u, ReserveComSyncChannel());
    const u32 t0 = Win::tickCount();
    for (u32 i = 0; i < 200; ++i) {
        u32 v = 0;
        ASSERT_EQ(0u, WriteRemoteMemDword(kCnBase + 4 * 62, i, 0));
        ASSERT_EQ(0u, ReadRemoteMemDword(kCnBase + 4 * 62, &v));
        ASSERT_EQ(i, v);
    }
    FreeComSyncChannel();
    EXPECT_LT(Win::tickCount() - t0, 30000u) << "the reads after the kill waited out bounds";
    EXPECT_EQ(0, next[0]->wait(60000)) << next[0]->output();
    EXPECT_EQ(200, next[0]->value("rounds_ok")) << next[0]->output();
    EXPECT_EQ(0, next[0]->value("wrong"));
}

// How the claim is left behind by a claimant that is gone.
enum class LeftClaim {
    kKilledUnreaped,     // a claimant killed holding it; its process not yet reaped
    kLiveThreadNoPid,    // its thread id now a live thread's, its process id not yet written
    kLiveThreadAndPid,   // its thread and process ids now a live thread's
};

class ComPaceLeftClaim : public ComPace, public ::testing::WithParamInterface<LeftClaim> {};

// Until the claim is given back nothing reads the channel server's socket:
// a reader program after it must go on within seconds.
TEST_P(ComPaceLeftClaim, AClaimWhoseClaimantIsGoneIsTakenBackWithinSeconds) {
    ASSERT_NO_FATAL_FAILURE(startLink("paceleft"));
    Win::Handle map = Win::openMapping("NETReceiveClaim");
    ASSERT_NE(nullptr, map) << "the channel server shares its socket with a receive claim";
    auto* claim = static_cast<NetReceiveClaim*>(Win::mapView(map));
    ASSERT_NE(nullptr, claim);
    std::atomic<u32> liveTid{0};
    // Stopped and joined however the test ends.
    std::jthread live([&](std::stop_token stop) {
        liveTid.store(static_cast<u32>(::syscall(SYS_gettid)));
        while (!stop.stop_requested()) Win::sleepMs(10);
    });
    while (liveTid.load() == 0) Win::sleepMs(1);
    std::unique_ptr<nxtest::Proc> claimant;
    if (GetParam() == LeftClaim::kKilledUnreaped) {
        claimant = std::make_unique<nxtest::Proc>("nxprobe", std::vector<std::string>{"claim-die", "--slot", "70"},
                                                  env_->root() + "/claimant.out");
        const u32 t0 = Win::tickCount();
        while (processState(claimant->pid()) != 'Z' && Win::tickCount() - t0 < 20000) Win::sleepMs(10);
        ASSERT_EQ('Z', processState(claimant->pid())) << claimant->output();
        ASSERT_EQ(1, claimant->value("claimed")) << claimant->output();
    } else {
        // Written as a claimant killed after taking the word would have left
        // it, its ids since given to a thread that claims nothing.
        std::atomic_ref<u32>(claim->Holder).store(liveTid.load());
        std::atomic_ref<u32>(claim->HolderProcess)
            .store(GetParam() == LeftClaim::kLiveThreadAndPid ? Win::currentProcessId() : 0);
    }
    auto reader = readerProgram(71, 200);
    const u32 t0 = Win::tickCount();
    while (reader->value("rounds_ok") < 100 && reader->running() && Win::tickCount() - t0 < 15000) Win::sleepMs(20);
    EXPECT_GE(reader->value("rounds_ok"), 100) << "the reader did not go on:\n" << reader->output();
    EXPECT_EQ(0, reader->wait(60000)) << reader->output();
    EXPECT_EQ(200, reader->value("rounds_ok"));
    EXPECT_NE(liveTid.load(), std::atomic_ref<u32>(claim->Holder).load()) << "the claim was not taken back";
    live.request_stop();
    live.join();
    Win::unmapView(claim);
    Win::closeHandle(map);
}

INSTANTIATE_TEST_SUITE_P(Left, ComPaceLeftClaim,
                         ::testing::Values(LeftClaim::kKilledUnreaped, LeftClaim::kLiveThreadNoPid,
                                           LeftClaim::kLiveThreadAndPid),
                         [](const ::testing::TestParamInfo<LeftClaim>& i) {
                             switch (i.param) {
                             case LeftClaim::kKilledUnreaped: return std::string("KilledUnreaped");
                             case LeftClaim::kLiveThreadNoPid: return std::string("LiveThreadNoPid");
                             default: return std::string("LiveThreadAndPid");
                             }
                         });

class ComPaceTurns : public ComPace, public ::testing::WithParamInterface<bool> {};

// Parameter: the odd program is refused its copy of the socket.
TEST_P(ComPaceTurns, RequestsOfTwoProgramsInterleaveInOrder) {
    ASSERT_NO_FATAL_FAILURE(startLink(GetParam() ? "paceturnref" : "paceturn"));
    CompetingLoad load;
    constexpr u32 kSlot = 50, kTurns = 200;
    ASSERT_EQ(0u, ReserveComSyncChannel());
    ASSERT_EQ(0u, WriteRemoteMemDword(kCnBase + 4 * kSlot, 0, 0));
    // The settings of a program without a copy: this program's, and the copy refused.
    const std::string refusedIni = env_->root() + "/refused.ini";
    {
        std::ifstream in(Win::iniPath());
        std::stringstream text;
        text << in.rdbuf();
        std::string ini = text.str();
        const size_t at = ini.find("[COM]\n");
        ASSERT_NE(std::string::npos, at) << ini;
        ini.insert(at + 6, "NETSHARESOCKET=0\n");
        std::ofstream(refusedIni) << ini;
    }
    auto turns = [&](u32 parity) {
        std::map<std::string, std::string> env;
        if (parity == 1 && GetParam()) env["NX_INI"] = refusedIni;
        return std::make_unique<nxtest::Proc>(
            "nxprobe",
            std::vector<std::string>{"cn-turns", "--slot", std::to_string(kSlot), "--parity", std::to_string(parity),
                                     "--count", std::to_string(kTurns)},
            env_->root() + "/turns" + std::to_string(parity) + ".out", env);
    };
    auto even = turns(0), odd = turns(1);
    EXPECT_EQ(0, even->wait(120000)) << even->output();
    EXPECT_EQ(0, odd->wait(120000)) << odd->output();
    EXPECT_EQ(0, even->value("wrong"));
    EXPECT_EQ(0, odd->value("wrong"));
    u32 v = 0;
    ASSERT_EQ(0u, ReadRemoteMemDword(kCnBase + 4 * kSlot, &v));
    EXPECT_EQ(2 * kTurns, v) << "a write was lost or applied out of order";
    FreeComSyncChannel();
}

INSTANTIATE_TEST_SUITE_P(CopyRefused, ComPaceTurns, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "OneRefused" : "BothCopies"; });

TEST_F(ComPace, AnIdleAttachedProgramAndTheChannelServerUseUnderOnePercent) {
    ASSERT_NO_FATAL_FAILURE(startLink("paceidle"));
    // A burst of requests first: every wait that follows had work a moment ago.
    ASSERT_EQ(0u, ReserveComSyncChannel());
    for (u32 i = 0; i < 200; ++i) {
        u32 v = 0;
        ASSERT_EQ(0u, ReadRemoteMemDword(kCnBase, &v));
    }
    FreeComSyncChannel();
    nxtest::Proc idle("nxprobe", {"init", "--type", "7", "--hold", "9000"}, env_->root() + "/idle.out");
    for (u32 t0 = Win::tickCount(); idle.value("init_board") < 0 && Win::tickCount() - t0 < 20000;) Win::sleepMs(20);
    ASSERT_EQ(0, idle.value("init_board")) << idle.output();
    const int server = pidFromFile(env_->root() + "/ZoVarozu.pid");
    ASSERT_GT(server, 0);
    CompetingLoad load;
    Win::sleepMs(300);
    const u64 idle0 = cpuNs(idle.pid()), server0 = cpuNs(server);
    const u32 t0 = Win::tickCount();
    Win::sleepMs(5000);
    const double wallNs = 1e6 * static_cast<double>(Win::tickCount() - t0);
    const double idleShare = static_cast<double>(cpuNs(idle.pid()) - idle0) / wallNs;
    const double serverShare = static_cast<double>(cpuNs(server) - server0) / wallNs;
    EXPECT_LT(idleShare, 0.01) << "the idle program used " << 100 * idleShare << " % of a processor";
    EXPECT_LT(serverShare, 0.01) << "the idle channel server used " << 100 * serverShare << " % of a processor";
    EXPECT_EQ(0, idle.wait(20000)) << idle.output();
}

}  // namespace
