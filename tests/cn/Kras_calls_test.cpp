// The service calls of channel 0 against the CN stand-in's dispatcher in one
// process: what each call sends and what it makes of the reply (one table
// over every call, with an error reply leaving the outputs as they were), the
// local answers, the size limits, the reply checks, a late reply, a link reset
// under a request, polled waits, the freeze taken again by a service in the
// same thread, the reset sequence and the format.
#include "KrasFixture.h"
#include "Vars.h"
#include "cnsim_defcn.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <thread>

// A reset freezes the channels: one thread holds all 120 channel locks, more
// than the thread sanitizer's deadlock detector can track (64). Its race
// detection stays on.
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }

namespace {

using krast::KrasFixture;
using Bytes = std::vector<u8>;

class Kras : public KrasFixture {};

Bytes le32(u32 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)}; }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::string cmd(const std::string& line) {
    std::string a;
    EXPECT_TRUE(cnsim::krasCommand(line, &a)) << line;
    return a;
}

constexpr u32 kBase = cnsim::kMemDefaultBase;
constexpr u8 kCanary = 0xC5;

// One row: the call, the opcode and request data it must send, and what its
// outputs must hold after a good reply. Outputs live in `out` (filled with the
// canary before each call); after an error reply they must still be canary.
struct Row {
    const char* name;
    u8 op;
    Bytes request;
    std::function<u32(u8* out)> call;
    std::function<void(const u8* out)> good;
    u32 outBytes;  // bytes of out the call may write
};

TEST_F(Kras, EveryCallSendsItsRequestAndAnErrorReplyLeavesItsOutputs) {
    const Bytes stored = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(cnsim::memPoke(kBase + 0x40, stored.data(), 8));
    ASSERT_EQ("ok", cmd("krasset softkey 000102030405060708090a0b0c0d0e0f"));
    ASSERT_EQ("ok", cmd("krasset shutdown 1 7"));
    ASSERT_EQ("ok", cmd("krasset scriptline 305419896"));
    ASSERT_EQ("ok", cmd("krasset permission 9"));
    SYSTEMTIME st{2026, 12, 2, 15, 10, 30, 45, 123};
    const u16 word = 0xBEEF;
    const u32 dword = 0xA1B2C3D4;
    Bytes hundred(100);
    for (u32 i = 0; i < 100; ++i) hundred[i] = static_cast<u8>(i * 7);

    const std::vector<Row> rows = {
        {"KRasRead", MEM_LN_READ, cat({le32(kBase + 0x40), le32(4)}),
         [](u8* o) { return KRasRead(kBase + 0x40, 4, o); },
         [&](const u8* o) { EXPECT_EQ(Bytes(stored.begin(), stored.begin() + 4), Bytes(o, o + 4)); }, 4},
        {"KRasWrite", MEM_LN_WRITE, cat({le32(kBase + 0x80), le32(4), le32(dword)}),
         [&](u8*) { u32 v = dword; return KRasWrite(kBase + 0x80, 4, &v); },
         [&](const u8*) {
             u32 v = 0;
             cnsim::memPeek(kBase + 0x80, &v, 4);
             EXPECT_EQ(dword, v);
         }, 0},
        {"KRasIOWrite", MEM_IO_WRITE, cat({le32(0x300), le32(2), {0xEF, 0xBE}}),
         [&](u8*) { u16 v = word; return KRasIOWrite(0x300, 2, &v); }, [](const u8*) {}, 0},
        {"KRasIORead", MEM_IO_READ, cat({le32(0x300), le32(2)}),
         [](u8* o) { return KRasIORead(0x300, 2, o); },
         [&](const u8* o) { EXPECT_EQ(0xEF, o[0]); EXPECT_EQ(0xBE, o[1]); }, 2},
        {"KRasWriteMemory", MEM_LN_BUFWRITE, cat({le32(kBase + 0x100), le32(100), hundred}),
         [&](u8*) { return KRasWriteMemory(kBase + 0x100, hundred.data(), 100); },
         [&](const u8*) {
             Bytes back(100);
             cnsim::memPeek(kBase + 0x100, back.data(), 100);
             EXPECT_EQ(hundred, back);
         }, 0},
        {"KRasReadMemory", MEM_LN_BUFREAD, cat({le32(kBase + 0x40), le32(8)}),
         [](u8* o) { return KRasReadMemory(kBase + 0x40, o, 8); },
         [&](const u8* o) { EXPECT_EQ(stored, Bytes(o, o + 8)); }, 8},
        {"KRasReadPermission", READ_PERMISSION, {}, [](u8* o) { return KRasReadPermission(o); },
         [](const u8* o) { EXPECT_EQ(9, o[0]); }, 1},
        {"KRasWritePermission", WRITE_PERMISSION, {5}, [](u8*) { return KRasWritePermission(5); },
         [](const u8*) { EXPECT_EQ("ok 5", cmd("krasget permission")); }, 0},
        {"KRasReadScriptLine", READ_SCRIPTLINE, {},
         [](u8* o) { return KRasReadScriptLine(reinterpret_cast<u32*>(o)); },
         [](const u8* o) { EXPECT_EQ(0x12345678u, getU32(o)); }, 4},
        {"KRasWriteScriptLine", WRITE_SCRIPTLINE, le32(77), [](u8*) { return KRasWriteScriptLine(77); },
         [](const u8*) { EXPECT_EQ("ok 77", cmd("krasget scriptline")); }, 0},
        {"ReadRemoteSoftkey", READ_SOFTKEY, {}, [](u8* o) { return ReadRemoteSoftkey(o); },
         [](const u8* o) {
             for (u32 i = 0; i < 16; ++i) EXPECT_EQ(i, o[i]);
         }, 16},
        {"ReadRemoteJumper", READ_LRB_JUMPER, {}, [](u8* o) { return ReadRemoteJumper(o); },
         [](const u8* o) { EXPECT_EQ(0x5A, o[0]); }, 1},
        {"ChangeRemoteDbChannel", CHANGE_DEBUG_CHANNEL, {3}, [](u8*) { return ChangeRemoteDbChannel(3); },
         [](const u8*) { EXPECT_EQ("ok 3", cmd("krasget debug")); }, 0},
        {"ReadRemoteCNInfo", READ_CN_INFO, {}, [](u8* o) { return ReadRemoteCNInfo(reinterpret_cast<s_cn_info*>(o)); },
         [](const u8* o) {
             s_cn_info i;
             std::memcpy(&i, o, sizeof i);
             EXPECT_EQ(586u, i.CpuType);
             EXPECT_EQ(cnsim::kMemDefaultBytes, i.MemSize);
             EXPECT_EQ(1, i.HDiskPres);
         }, sizeof(s_cn_info)},
        {"NxcomSetTime", SET_SYSTIME,
         {0xEA, 0x07, 12, 0, 2, 0, 15, 0, 10, 0, 30, 0, 45, 0, 123, 0},
         [&](u8*) { return NxcomSetTime(&st); },
         [](const u8*) { EXPECT_EQ("ok ea070c0002000f000a001e002d007b00", cmd("krasget time")); }, 0},
        {"InitCNSignal", INIT_CN_SIGNAL, le32(1234), [](u8*) { return InitCNSignal(1234); },
         [](const u8*) { EXPECT_EQ("ok 1", cmd("krasget signals")); }, 0},
        {"HostCheckConnection", CHECK_HOST_CONNECTION, {},
         [](u8*) { return HostCheckConnection(0) == 1 ? 0u : 1u; }, [](const u8*) {}, 0},
        {"CheckShutDown", CHECK_SHUTDOWN_CN, {},
         [](u8* o) { return CheckShutDown(reinterpret_cast<i32*>(o)) == 1 ? 0u : 1u; },
         [](const u8* o) { EXPECT_EQ(7u, getU32(o)); }, 4},
        {"ShutDownCN", SHUTDOWN_CN, {}, [](u8*) { return ShutDownCN(); },
         [](const u8*) { EXPECT_EQ("ok 1", cmd("krasget shutdown")); }, 0},
        {"KRasGetDefcnPath", GET_DEFCN_PATH, {}, [](u8* o) { return KRasGetDefcnPath(reinterpret_cast<char*>(o)); },
         [](const u8* o) { EXPECT_STREQ(cnsim::kCnDefcnPath, reinterpret_cast<const char*>(o)); }, 260},
        {"KRasXResetCPU", RESET_CPU, {3}, [](u8*) { return KRasXResetCPU(3); },
         [](const u8*) { EXPECT_EQ("ok 3", cmd("krasget lastreset")); }, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        peer_->clear();
        u8 out[300];
        std::memset(out, kCanary, sizeof out);
        ASSERT_EQ(0u, r.call(out));
        auto s = sent(r.op);
        ASSERT_EQ(1u, s.size());
        EXPECT_EQ(cat({{r.op, 0}, r.request}), s[0]);
        r.good(out);
        for (u32 i = r.outBytes; i < sizeof out; ++i) ASSERT_EQ(kCanary, out[i]) << "written past its output";
        if (r.op == RESET_CPU) continue;  // no reply is awaited, so none can carry an error
        // The same call answered with an error: its code, and no output written.
        ASSERT_EQ("ok", cmd("krasfault error " + std::to_string(r.op) + " 4321"));
        std::memset(out, kCanary, sizeof out);
        const u32 e = r.call(out);
        if (r.op == CHECK_HOST_CONNECTION || r.op == CHECK_SHUTDOWN_CN) EXPECT_EQ(1u, e);  // 0: failed
        else EXPECT_EQ(4321u, e);
        for (u32 i = 0; i < sizeof out; ++i) ASSERT_EQ(kCanary, out[i]) << "output written on error";
    }
    // Every call but the reset also took channel 1 and 5 requests only where
    // it must: ShutDownCN and the reset close the CN's file system first.
}

TEST_F(Kras, LocalAnswersSendNothing) {
    setLocal();
    u8 buf[64];
    std::memset(buf, kCanary, sizeof buf);
    EXPECT_EQ(0u, KRasRead(0x1000, 3, buf));  // size 3 reads nothing
    EXPECT_EQ(kCanary, buf[0]);
    EXPECT_EQ(0u, KRasRead(0x1000, 4, buf));  // not a battery-RAM address: 0
    EXPECT_EQ(0u, getU32(buf));
    EXPECT_EQ(0u, KRasWrite(0x1000, 4, buf));
    std::memset(buf, kCanary, sizeof buf);
    EXPECT_EQ(0u, KRasReadMemory(kBase, buf, 32));
    EXPECT_EQ(kCanary, buf[0]);
    EXPECT_EQ(0u, KRasWriteMemory(kBase, buf, 32));
    EXPECT_EQ(0u, KRasIORead(0x300, 2, buf));  // the stand-in port reads all ones
    EXPECT_EQ(0xFF, buf[0]);
    EXPECT_EQ(0xFF, buf[1]);
    EXPECT_EQ(kCanary, buf[2]);
    EXPECT_EQ(0u, KRasIOWrite(0x300, 1, buf));
    u8 code = 0;
    EXPECT_EQ(0u, KRasReadPermission(&code));
    EXPECT_EQ(2, code);
    EXPECT_EQ(0u, KRasWritePermission(4));
    u32 line = 99;
    EXPECT_EQ(0u, KRasReadScriptLine(&line));
    EXPECT_EQ(0u, line);
    EXPECT_EQ(0u, KRasWriteScriptLine(5));
    std::memset(buf, kCanary, sizeof buf);
    EXPECT_EQ(kErrFunctionNotImplemented, ReadRemoteSoftkey(buf));
    EXPECT_EQ(Bytes(16, 0), Bytes(buf, buf + 16));
    EXPECT_EQ(kCanary, buf[16]);
    u8 mask = 7;
    EXPECT_EQ(kErrFunctionNotImplemented, ReadRemoteJumper(&mask));
    EXPECT_EQ(0, mask);
    EXPECT_EQ(kErrFunctionNotImplemented, ChangeRemoteDbChannel(1));
    s_cn_info info;
    std::memset(&info, kCanary, sizeof info);
    EXPECT_EQ(kErrFunctionNotImplemented, ReadRemoteCNInfo(&info));
    EXPECT_EQ(0xC5C5C5C5u, info.CpuType);
    char path[260];
    std::memset(path, 'x', sizeof path);
    EXPECT_EQ(0u, KRasGetDefcnPath(path));
    EXPECT_EQ(env_->root() + "/defcn", std::string(path));
    SYSTEMTIME st{1999, 1, 5, 1, 0, 0, 0, 0};
    EXPECT_EQ(0u, NxcomSetTime(&st));  // never the PC's clock
    EXPECT_EQ(1, HostCheckConnection(10));
    i32 pf = 5;
    EXPECT_EQ(1, CheckShutDown(&pf));
    EXPECT_EQ(5, pf);
    EXPECT_EQ(0u, ShutDownCN());
    EXPECT_EQ(0u, KRasResetCPU(2));
    EXPECT_EQ(0u, ResetCPU(0xFF));
    EXPECT_EQ(0u, KRasXResetCPU(1));
    EXPECT_EQ(8u, KRasGetMaxDataLen());
    // No start-up semaphore was created: nothing is posted, a queue's least of all.
    EXPECT_EQ(kErrNotInizializedResource, InitCNSignal(100));
    EXPECT_TRUE(peer_->requests(0).empty());
    EXPECT_TRUE(peer_->requests(1).empty());
}

TEST_F(Kras, InitCnSignalDoesNothingWhenSwitchedOff) {
    env_->writeIni("[SYS]\nCNSIGNAL=0\n");
    EXPECT_EQ(0u, InitCNSignal(100));
    setLocal();
    EXPECT_EQ(0u, InitCNSignal(100));
    EXPECT_TRUE(peer_->requests(0).empty());
}

TEST_F(Kras, SizesOutOfRangeSendNothing) {
    u8 buf[16] = {};
    EXPECT_EQ(kErrInvalidDataLength, KRasRead(kBase, 9, buf));
    EXPECT_EQ(kErrInvalidDataLength, KRasWrite(kBase, 9, buf));
    EXPECT_EQ(kErrInvalidDataLength, KRasIORead(0x300, 5, buf));
    EXPECT_EQ(kErrInvalidDataLength, KRasIOWrite(0x300, 5, buf));
    setLocal();
    EXPECT_EQ(kErrInvalidDataLength, KRasRead(kBase, 9, buf));
    EXPECT_TRUE(peer_->requests(0).empty());
    // A request bigger than the link carries: refused before a packet is taken.
    gProc.PrivateCOM_ComunicationChannel = 7;
    Bytes big(994);
    EXPECT_EQ(kErrInvalidDataLength, RemoteService(WRITE_SCRIPTLINE, big.data(), 994, nullptr, 0, 1000));
    peer_->maxData = 512;
    EXPECT_EQ(kErrInvalidDataLength, RemoteService(WRITE_SCRIPTLINE, big.data(), 511, nullptr, 0, 1000));
    EXPECT_TRUE(peer_->requests(0).empty());
}

TEST_F(Kras, BuffersGoInChunksOfTheServiceDataSize) {
    Bytes data(2000);
    for (u32 i = 0; i < 2000; ++i) data[i] = static_cast<u8>(i * 13 + 1);
    EXPECT_EQ(984u, GetMaxRemoteMemServiceDataSize());
    ASSERT_EQ(0u, KRasWriteMemory(kBase + 8, data.data(), 2000));
    auto w = sent(MEM_LN_BUFWRITE);
    ASSERT_EQ(3u, w.size());
    const u32 sizes[] = {984, 984, 32}, at[] = {8, 992, 1976};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(kBase + at[i], getU32(w[i].data() + 2));
        EXPECT_EQ(sizes[i], getU32(w[i].data() + 6));
        EXPECT_EQ(10 + sizes[i], w[i].size());
    }
    Bytes back(2000);
    ASSERT_EQ(0u, KRasReadMemory(kBase + 8, back.data(), 2000));
    EXPECT_EQ(data, back);
    EXPECT_EQ(3u, sent(MEM_LN_BUFREAD).size());
    // The first failing chunk ends the transfer with its code.
    peer_->clear();
    ASSERT_EQ("ok", cmd("krasfault error 37 4105"));
    Bytes out(2000, kCanary);
    EXPECT_EQ(4105u, KRasReadMemory(kBase + 8, out.data(), 2000));
    EXPECT_EQ(1u, sent(MEM_LN_BUFREAD).size());
    EXPECT_EQ(Bytes(2000, kCanary), out);
}

TEST_F(Kras, RepliesAreClippedAndCheckedBeforeUse) {
    struct Case {
        const char* what;
        Bytes reply;
        u32 result;
        Bytes copied;  // bytes expected at the start of the buffer
    };
    const std::vector<Case> cases = {
        {"ten bytes into four", {READ_PERMISSION, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, {1, 2, 3, 4}},
        {"short data", {READ_PERMISSION, 0, 1, 2}, 0, {1, 2}},
        {"error with a code", {READ_PERMISSION, 0x80, 0x39, 0x10, 0, 0}, 4153, {}},
        {"error shorter than a code", {READ_PERMISSION, 0x80, 0x39, 0x10}, kErrInvalidData, {}},
        {"error with code 0", {READ_PERMISSION, 0x80, 0, 0, 0, 0}, kErrInvalidData, {}},
        {"no head", {READ_PERMISSION}, kErrInvalidData, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer_->override = [&](const nxtest::PeerRequest&, bool*) { return std::optional<Bytes>(c.reply); };
        u8 buf[16];
        std::memset(buf, kCanary, sizeof buf);
        u32 len = 77;
        EXPECT_EQ(c.result, RemoteService(READ_PERMISSION, nullptr, 0, buf, 4, 1000, &len));
        EXPECT_EQ(c.copied, Bytes(buf, buf + c.copied.size()));
        for (u32 i = static_cast<u32>(c.copied.size()); i < sizeof buf; ++i) ASSERT_EQ(kCanary, buf[i]);
        if (c.result == 0) EXPECT_EQ(c.reply.size() - 2, len);
        else EXPECT_EQ(77u, len);
    }
    // A too-short fixed reply is no reply: the output stays.
    peer_->override = [](const nxtest::PeerRequest&, bool*) { return std::optional<Bytes>(Bytes{READ_SCRIPTLINE, 0, 1, 2}); };
    u32 line = 55;
    EXPECT_EQ(kErrInvalidData, KRasReadScriptLine(&line));
    EXPECT_EQ(55u, line);
}

TEST_F(Kras, TheDefinitionPathEndsWithinItsBuffer) {
    struct Case {
        Bytes data;
        std::string path;
    };
    const std::vector<Case> cases = {
        {Bytes(300, 'A'), std::string(259, 'A')},
        {{'C', ':', '\\', 'D'}, "C:\\D"},
        {{'C', ':', 0, 'Z', 'Z'}, "C:"},
    };
    for (const Case& c : cases) {
        peer_->override = [&](const nxtest::PeerRequest&, bool*) {
            return std::optional<Bytes>(cat({{GET_DEFCN_PATH, 0}, c.data}));
        };
        char path[270];
        std::memset(path, 'x', sizeof path);
        ASSERT_EQ(0u, KRasGetDefcnPath(path));
        EXPECT_EQ(c.path, std::string(path));
        EXPECT_EQ(0, path[259]);
        EXPECT_EQ('x', path[260]) << "written past 260 bytes";
    }
}

TEST_F(Kras, AReplyThatCameAfterItsTimeOutIsNotTheNextOnesReply) {
    peer_->override = [](const nxtest::PeerRequest&, bool* silent) {
        *silent = true;
        return std::nullopt;
    };
    u8 code = 0;
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(kErrTimeoutExpired, RemoteService(READ_PERMISSION, nullptr, 0, &code, 1, 150));
    EXPECT_LT(Win::tickCount() - t0, 5000u);
    peer_->override = nullptr;
    nxtest::CnPeer::inject(0, {READ_PERMISSION, 0, 9});  // the late answer to the first request
    EXPECT_EQ(0u, KRasReadPermission(&code));
    EXPECT_EQ(2, code) << "the stale reply was taken";
    // A time-out of 0 is the opcode's own, not an immediate 4102.
    code = 0;
    EXPECT_EQ(0u, RemoteService(READ_PERMISSION, nullptr, 0, &code, 1, 0));
    EXPECT_EQ(2, code);
}

TEST_F(Kras, ALinkResetUnderARequestReopensChannel0AndRepeatsItOnce) {
    const u32 opensBefore = peer_->opens;
    peer_->resetOnRequest = 1;
    u8 code = 0;
    EXPECT_EQ(0u, KRasReadPermission(&code));
    EXPECT_EQ(2, code);
    EXPECT_EQ(2u, sent(READ_PERMISSION).size());
    EXPECT_EQ(opensBefore + 1, peer_->opens.load());
    EXPECT_EQ(0u, gProc.PRam->hPortPrivate);
    EXPECT_EQ(4, chanRec(0).MaxAvailableRequest) << "reopened with 4 requests";
}

TEST_F(Kras, PolledWaitsStepTheLinkAndEndAtTheirDeadline) {
    peer_->polledMode = true;
    u8 code = 0;
    EXPECT_EQ(0u, KRasReadPermission(&code));
    EXPECT_EQ(2, code);
    ASSERT_EQ("ok", cmd("krasfault silent 25"));
    const u32 steps = peer_->steps, t0 = Win::tickCount();
    EXPECT_EQ(kErrTimeoutExpired, RemoteService(READ_PERMISSION, nullptr, 0, &code, 1, 200));
    const u32 took = Win::tickCount() - t0;
    EXPECT_GE(took, 190u);
    EXPECT_LT(took, 5000u);
    EXPECT_GT(peer_->steps.load(), steps + 5) << "the waiting thread drives the link";
    // RESET_CPU awaits nothing: one step is run and the send's result is final.
    const u32 before = peer_->steps;
    EXPECT_EQ(0u, KRasXResetCPU(0xFF));
    EXPECT_GE(peer_->steps.load(), before + 1);
}

TEST_F(Kras, AServiceRunsInTheThreadThatFroze) {
    ASSERT_EQ(0u, FreezeChannels());
    u8 code = 0;
    EXPECT_EQ(0u, KRasReadPermission(&code));  // channel 0's lock is taken again, re-entrant
    EXPECT_EQ(2, code);
    std::atomic<bool> done{false};
    std::thread other([&] {
        u8 c = 0;
        EXPECT_EQ(0u, KRasReadPermission(&c));
        done.store(true);
    });
    Win::sleepMs(200);
    EXPECT_FALSE(done.load()) << "another thread's request ran while the channels were frozen";
    ASSERT_EQ(0u, UnFreezeChannels());
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(2u, sent(READ_PERMISSION).size());
}

TEST_F(Kras, AResetWaitsForTheCnAndWithCode2ComparesTheDefinitions) {
    struct Case {
        u32 code;
        u32 checks;  // CHECK_HOST_CONNECTION requests
    };
    for (const Case c : {Case{0xFF, 0}, Case{1, 1}, Case{2, 3}}) {
        SCOPED_TRACE(c.code);
        peer_->clear();
        gProc.PrivateCOM_init_board_ERROR = 0;
        const u32 r = KRasResetCPU(c.code);
        auto reset = sent(RESET_CPU);
        ASSERT_EQ(1u, reset.size());
        EXPECT_EQ((Bytes{RESET_CPU, 0, static_cast<u8>(c.code)}), reset[0]);
        EXPECT_EQ(c.checks, sent(CHECK_HOST_CONNECTION).size());
        if (c.code == 2) EXPECT_EQ(gProc.PrivateCOM_init_board_ERROR, r) << "the comparison is the start-up error";
        else EXPECT_EQ(0u, r);
        // The file system was closed first (channel 1), and the channels are unfrozen.
        EXPECT_FALSE(peer_->requests(1).empty());
        std::atomic<bool> done{false};
        std::thread([&] {
            u8 p = 0;
            KRasReadPermission(&p);
            done.store(true);
        }).join();
        EXPECT_TRUE(done.load());
    }
    // A refused reset request unfreezes and is returned.
    gProc.PRam->hPortPrivate = kNoChannel;
    EXPECT_EQ(kErrPortNotReady, KRasResetCPU(1));
    std::thread([] { EXPECT_EQ(0u, FreezeChannels()); UnFreezeChannels(); }).join();
}

TEST_F(Kras, FormatSharedRemoteWaitsForTheCnWithinItsBudget) {
    const Bytes junk(64, 0x77);
    ASSERT_TRUE(cnsim::memPoke(kBase, junk.data(), 64));
    EXPECT_EQ(0u, FormatShared());
    ASSERT_EQ(1u, sent(FORMAT_SHARED_MEMORY).size());
    EXPECT_EQ(1u, sent(CHECK_HOST_CONNECTION).size());
    Bytes back(64);
    cnsim::memPeek(kBase, back.data(), 64);
    EXPECT_EQ(Bytes(64, 0), back);
    // A CN that answers the format and then stays silent: 4102 once the
    // budget is spent, each check waiting only what is left of it.
    setFormatSharedBudgetMs(1500);
    ASSERT_EQ("ok", cmd("krasfault silent 24 0"));
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(kErrTimeoutExpired, FormatShared());
    const u32 took = Win::tickCount() - t0;
    EXPECT_GE(took, 1400u);
    EXPECT_LT(took, 1500u + 3000u);
    // An error answer to the format itself is returned at once.
    ASSERT_EQ("ok", cmd("krasfault clear"));
    ASSERT_EQ("ok", cmd("krasfault error 6 4141"));
    EXPECT_EQ(4141u, FormatShared());
}

TEST_F(Kras, FormatSharedLocalZeroesAreaZero) {
    setLocal();
    {
        GlobalLock g;
        gProc.PRam->MaxRamSharedOffSet = 1023;
    }
    ASSERT_EQ(0, CreateVirtualShared(0));
    u8* a0 = gProc.prfsh_cram[0];
    ASSERT_NE(nullptr, a0);
    std::memset(a0, 0xAB, 1024);
    EXPECT_EQ(0u, FormatShared());
    for (u32 i = 0; i < 1024; ++i) ASSERT_EQ(0, a0[i]) << i;
    EXPECT_TRUE(peer_->requests(0).empty());
}

TEST_F(Kras, EveryExportHasItsDecoratedName) {
    ASSERT_EQ(26u, kNumKrasExports);
    for (u32 i = 0; i < kNumKrasExports; ++i) {
        const std::string name = kKrasExports[i].name, dec = kKrasExports[i].decorated;
        EXPECT_EQ(0u, dec.rfind("_" + name + "@", 0)) << dec;
        const std::string bytes = dec.substr(name.size() + 2);
        EXPECT_TRUE(bytes == "0" || bytes == "4" || bytes == "12") << dec;
        for (u32 j = 0; j < i; ++j) EXPECT_STRNE(kKrasExports[j].name, kKrasExports[i].name);
    }
    // The built library exports each of them under its plain C name, as nm
    // reads it (loading the library would attach a second instance).
    const std::string command = std::string("nm -D --defined-only ") + NX_COM_LIBRARY;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(p);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p.get())) {
        char addr[64], kind[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", addr, kind, name) == 3 && kind[0] == 'T') names.insert(name);
    }
    for (u32 i = 0; i < kNumKrasExports; ++i) EXPECT_EQ(1u, names.count(kKrasExports[i].name)) << kKrasExports[i].name;
}

}  // namespace

namespace {

// FormatShared and the CN start-up signal on the CN side itself: a library
// started locally with definitions that hold "CNSTATUS".
TEST(KrasLocalStart, FormatZeroesTheVariablesAndTheImageAndTheSignalWakesOneWaiter) {
    nxtest::ScopedNxEnv env("krasfmt");
    const std::string def = env.root() + "/fmt.def";
    {
        std::FILE* f = std::fopen(def.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fputs("dword a;\ndword CNSTATUS;\nword b[3];\n", f);
        std::fclose(f);
    }
    ASSERT_TRUE(NxProcessAttach());
    ASSERT_EQ(0u, init_board(def.c_str(), 0));
    s_reg a{}, status{};
    ASSERT_EQ(0u, get_reg_by_name("a", &a));
    ASSERT_EQ(0u, get_reg_by_name("CNSTATUS", &status));
    ASSERT_EQ(0u, write_regdword(&a, 0, 0x11223344));
    ASSERT_EQ(0u, write_regdword(&status, 0, 3));
    ASSERT_NE(nullptr, cram_image);
    const u32 imageBytes = gProc.PRam->MaxImageOffSet + 1;
    std::memset(cram_image, 0x5C, imageBytes);
    EXPECT_EQ(0u, FormatShared());
    u32 v = 7;
    EXPECT_EQ(0u, read_regdword(&a, 0, &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(0u, read_regdword(&status, 0, &v));
    EXPECT_EQ(65u, v);
    for (u32 i = 0; i < imageBytes; ++i) {
        const bool isStatus = i >= status.iOff && i < status.iOff + 4;
        ASSERT_TRUE(isStatus || cram_image[i] == 0) << i;
    }
    // The CN start-up signal: one post, one wait that ends at once.
    EXPECT_EQ(kErrTimeoutExpired, InitCNWait(50));
    EXPECT_EQ(0u, InitCNSignal(0));
    EXPECT_EQ(0u, InitCNWait(50));
    EXPECT_EQ(kErrTimeoutExpired, InitCNWait(50));
    exit_board();
    NxProcessDetach();
}

}  // namespace
