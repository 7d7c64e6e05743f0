// Remote memory end to end: this test process starts the library over UDP
// (init_board with NETWORK: the channel server program, the link, the CN's
// definitions) against cnsim holding the same definition file, and reaches
// the CN's variables by name: chunked buffers, multi calls and asynchronous
// requests; a link resync in the middle of a chunked transfer; a reply the CN
// never sends; and the whole road through udprelay with loss.
#include "ChanInternal.h"
#include "ComInternal.h"
#include "Vars.h"
#include "VarsRemoteRig.h"

#include <cstdlib>
#include <cstring>

namespace {

class RemMemUdp : public ::testing::Test {
protected:
    void startLibrary(const std::string& comIni = "", std::vector<std::string> relay = {}) {
        rig_ = std::make_unique<vrt::Rig>("remudp");
        ASSERT_TRUE(rig_->start(comIni, relay));
        vrt::writeText(rig_->localFile, vrt::kDefs);
        const char* path = std::getenv("PATH");
        oldPath_ = path ? path : "";
        ::setenv("PATH", (nxtest::binDir() + ":" + oldPath_).c_str(), 1);
        ASSERT_TRUE(NxProcessAttach());
        attached_ = true;
        ASSERT_EQ(0u, init_board(rig_->localFile.c_str(), ConvComunicationChannel("NETWORK")));
        ClearReg(&d_);
        ASSERT_EQ(0u, get_reg_by_name("D", &d_));
    }
    void TearDown() override {
        if (attached_) {
            exit_board();
            NxProcessDetach();
        }
        ::setenv("PATH", oldPath_.c_str(), 1);
        if (rig_) rig_->link->waitServersGone();
        rig_.reset();
    }
    std::vector<u32> pattern(u32 n, u32 seed) {
        std::vector<u32> v(n);
        for (u32 i = 0; i < n; ++i) v[i] = (i + 1) * 2654435761u ^ seed;
        return v;
    }
    void roundTrip(u32 seed) {
        const std::vector<u32> v = pattern(2000, seed);
        ASSERT_EQ(0u, write_regbuffer(&d_, 0, 2000, v.data()));
        std::vector<u32> back(2000, 0);
        ASSERT_EQ(0u, read_regbuffer(&d_, 0, 2000, back.data()));
        EXPECT_EQ(v, back);
    }
    std::unique_ptr<vrt::Rig> rig_;
    std::string oldPath_;
    bool attached_ = false;
    s_reg d_{};
};

TEST_F(RemMemUdp, VariablesByNameOnTheCn) {
    startLibrary();
    EXPECT_NE(0u, gProc.PRam->dwRemoteDefcnSharedAddress) << "the CN's area-0 address is known";
    EXPECT_EQ(0x00100000u, gProc.PRam->dwRemoteDefcnImageAddress);
    EXPECT_EQ(nullptr, cram_image) << "definitions from the CN make no PLC image";
    EXPECT_NE(nullptr, gProc.prfsh_cram[0]) << "area 0 is made";
    EXPECT_EQ(0x800000u - GetShrdDefcnSpaceInBytes(), GetSharedFreeSpace()) << "the CN's free space";
    EXPECT_NE(nullptr, std::strstr(gProc.PRam->defcn, "PAIR pr;")) << "the CN's text is the reference";
    roundTrip(1);
    // By name, scalar and multi.
    s_reg w, r, t;
    ClearReg(&w);
    ClearReg(&r);
    ClearReg(&t);
    ASSERT_EQ(0u, get_reg_by_name("W", &w));
    ASSERT_EQ(0u, get_reg_by_name("R", &r));
    ASSERT_EQ(0u, write_regword(&w, 3, 0xBEEF));
    ASSERT_EQ(0u, write_regdouble(&r, 1, -0.125));
    u16 wv = 0;
    double rv = 0;
    u32 dv = 0;
    s_rwmulti m[3] = {{&w, 3, &wv}, {&r, 1, &rv}, {&d_, 1999, &dv}};
    u32 regErr = 99;
    ASSERT_EQ(0u, read_multireg(3, m, &regErr));
    EXPECT_EQ(0xBEEF, wv);
    EXPECT_EQ(-0.125, rv);
    EXPECT_EQ(pattern(2000, 1)[1999], dv);
    u16 w2 = 7;
    double r2 = 9.5;
    u32 d2 = 11;
    s_rwmulti mw[3] = {{&w, 0, &w2}, {&r, 0, &r2}, {&d_, 0, &d2}};
    ASSERT_EQ(0u, write_multireg(3, mw, &regErr));
    u32 back = 0;
    ASSERT_EQ(0u, read_regdword(&d_, 0, &back));
    EXPECT_EQ(11u, back);
    ASSERT_EQ(0u, get_reg_by_name("txt", &t));
    char text[17] = "sixteen-or-less";
    u16 n = 0;
    ASSERT_EQ(0u, write_regstring(&t, 0, 15, &n, text));
    char got[17] = {};
    ASSERT_EQ(0u, read_regstring(&t, 0, 16, &n, got));
    EXPECT_STREQ(text, got);
    // Asynchronous: 600 dwords in three requests on a channel of our own.
    u32 h = 0;
    ASSERT_EQ(0u, GetAsyncChannel(&h, 10));
    ASSERT_EQ(0u, ReadRegRequest(h, &d_, 100, 600));
    std::vector<u32> out(600);
    u32 count = 0, e = kErrRequestPending;
    const u32 t0 = Win::tickCount();
    while ((e == kErrRequestPending || e == kErrEmptyQueue) && Win::tickCount() - t0 < 30000) {
        e = ReadRegResponse(h, 2400, &count, out.data());
        if (e != 0) Win::sleepMs(2);
    }
    ASSERT_EQ(0u, e);
    EXPECT_EQ(600u, count);
    const auto v = pattern(2000, 1);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), v.begin() + 100));
    EXPECT_EQ(0, chanRec(h).ChannelPendingOperation);
    EXPECT_EQ(0u, FreeAsyncChannel(h));
    // After a CN reset the CN's text is compared with the reference again.
    EXPECT_EQ(0u, CompareDefcn(nullptr, 0));
    vrt::writeText(rig_->env.root() + "/cn/other.def", vrt::kOtherDefs);  // in the CN's root
    ASSERT_EQ("ok", rig_->cn("defcn text other.def"));
    EXPECT_EQ(kErrDifferentDefcnSelected, CompareDefcn(nullptr, 0));
}

TEST_F(RemMemUdp, CnResyncInTheMiddleOfAChunkedTransfer) {
    startLibrary();
    roundTrip(2);
    ASSERT_EQ("ok", rig_->cn("memfault resync 4"));
    roundTrip(3);  // nine chunks each way: the fourth request's reply is lost to the resync
    ASSERT_EQ("ok", rig_->cn("memfault resync 2"));
    roundTrip(4);
    const std::string stats = rig_->cn("stats");
    EXPECT_NE(std::string::npos, stats.find("resets ")) << stats;
    EXPECT_EQ(std::string::npos, stats.find("resets 0 ")) << stats;
}

TEST_F(RemMemUdp, AReplyTheCnNeverSendsLeavesTheAnswerIncomplete) {
    startLibrary();
    u32 h = 0;
    ASSERT_EQ(0u, GetAsyncChannel(&h, 4));
    ASSERT_EQ("ok", rig_->cn("memfault drop 1"));
    ASSERT_EQ(0u, ReadRegRequest(h, &d_, 0, 1));
    u32 v = 0, count = 0, e = kErrRequestPending;
    const u32 t0 = Win::tickCount();
    while (e == kErrRequestPending && Win::tickCount() - t0 < 30000) {
        e = ReadRegResponse(h, 4, &count, &v);
        Win::sleepMs(5);
    }
    EXPECT_EQ(kErrEmptyQueue, e) << "acknowledged on the link, never answered";
    EXPECT_EQ(1, chanRec(h).ChannelPendingOperation);
    ASSERT_EQ(0u, ReadRegRequest(h, &d_, 0, 1));
    e = kErrRequestPending;
    while ((e == kErrRequestPending || e == kErrEmptyQueue) && Win::tickCount() - t0 < 60000) {
        e = ReadRegResponse(h, 4, &count, &v);
        Win::sleepMs(2);
    }
    EXPECT_EQ(0u, e) << "the channel goes on";
    EXPECT_EQ(0u, FreeAsyncChannel(h));
}

TEST_F(RemMemUdp, ThroughALossyRelay) {
    startLibrary("", {"--loss", "10", "--seed", "9"});
    for (u32 i = 0; i < 3; ++i) roundTrip(10 + i);
}

}  // namespace
