// CN variable reads over UDP while several threads of this process, each on a
// sync channel of its own, and other programs (nxreg, as processes of their
// own on the same channel server) read at once: every read answers the value
// the CN holds. And a request whose reply the CN never sends still ends with
// 4102 after its time-out, after which the next read is answered.
#include "ChanInternal.h"
#include "ComInternal.h"
#include "MemPacket.h"
#include "Vars.h"
#include "VarsRemoteRig.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr u32 kElems = 2000;  // D[2000] of the rig's definitions

u32 valueOf(u32 i) { return (i + 1) * 2654435761u; }

class RemoteRead : public ::testing::Test {
protected:
    void SetUp() override {
        rig_ = std::make_unique<vrt::Rig>("rread");
        ASSERT_TRUE(rig_->start());
        vrt::writeText(rig_->localFile, vrt::kDefs);
        path_ = std::make_unique<nxtest::EnvFor>(nxtest::binOnPath());
        ASSERT_TRUE(NxProcessAttach());
        attached_ = true;
        ASSERT_EQ(0u, init_board(rig_->localFile.c_str(), ConvComunicationChannel("NETWORK")));
        ClearReg(&d_);
        ASSERT_EQ(0u, get_reg_by_name("D", &d_));
        std::vector<u32> v(kElems);
        for (u32 i = 0; i < kElems; ++i) v[i] = valueOf(i);
        ASSERT_EQ(0u, write_regbuffer(&d_, 0, kElems, v.data()));
    }
    void TearDown() override {
        if (attached_) {
            exit_board();
            NxProcessDetach();
        }
        path_.reset();
        if (rig_) rig_->link->waitServersGone();
        rig_.reset();
    }
    std::unique_ptr<vrt::Rig> rig_;
    std::unique_ptr<nxtest::EnvFor> path_;
    bool attached_ = false;
    s_reg d_{};
};

TEST_F(RemoteRead, EveryThreadAndProcessReadsTheCnsValue) {
    constexpr u32 kThreads = 4, kReads = 300;
    std::atomic<bool> programsRunning{true};
    std::atomic<u32> wrong{0}, failed{0}, notOwn{0};
    std::vector<std::thread> readers;
    for (u32 t = 0; t < kThreads; ++t)
        readers.emplace_back([&, t] {
            if (ReserveComSyncChannel() != 0 || chanIdOf(threadState().hTlsComSync) == kFirstComChannel) {
                notOwn.fetch_add(1);
                return;
            }
            for (u32 i = 0; i < kReads || programsRunning.load(); ++i) {
                const u32 k = (i * 37u + t * 501u) % kElems;
                u32 v = 0;
                if (read_regdword(&d_, k, &v) != 0) failed.fetch_add(1);
                else if (v != valueOf(k)) wrong.fetch_add(1);
            }
            FreeComSyncChannel();
        });
    // Two programs at a time, twice, each reading one element by name.
    const u32 picks[2][2] = {{7, 1999}, {0, 1234}};
    for (u32 round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<nxtest::Proc>> progs;
        for (u32 k : picks[round])
            progs.push_back(std::make_unique<nxtest::Proc>(
                "nxreg",
                std::vector<std::string>{"-d", rig_->localFile, "--channel", "NETWORK", "get",
                                         "D" + std::to_string(k)},
                rig_->env.root() + "/nxreg" + std::to_string(round) + "_" + std::to_string(k) + ".out",
                nxtest::binOnPath()));
        for (u32 j = 0; j < 2; ++j) {
            EXPECT_EQ(0, progs[j]->wait(60000)) << progs[j]->output();
            EXPECT_NE(std::string::npos, progs[j]->output().find(std::to_string(valueOf(picks[round][j])) + "\n"))
                << progs[j]->output();
        }
    }
    programsRunning.store(false);
    for (auto& r : readers) r.join();
    EXPECT_EQ(0u, notOwn.load()) << "a reader without a sync channel of its own";
    EXPECT_EQ(0u, failed.load());
    EXPECT_EQ(0u, wrong.load());
}

TEST_F(RemoteRead, ARequestTheCnNeverAnswersTimesOutAndTheNextIsAnswered) {
    const u32 h = threadState().hTlsComSync;
    ASSERT_EQ("ok", rig_->cn("memfault drop 1"));
    u8* p = nullptr;
    ASSERT_EQ(0u, pend_free_packet(&p, 2000, 0));
    memPutHeader(p, kMemOpRead, 0, 4, gProc.PRam->dwRemoteDefcnSharedAddress + d_.iOff);
    u8* r = nullptr;
    u32 len = 0;
    const u32 t0 = Win::tickCount();
    u32 e;
    {
        ChannelLock cl(h);
        e = Send_Receive_FromSyncChannel(h, p, kMemHeaderBytes, &r, &len, 300);
    }
    const u32 took = Win::tickCount() - t0;
    EXPECT_EQ(kErrTimeoutExpired, e);
    EXPECT_GE(took + 2, 300u);
    EXPECT_LT(took, 5000u);
    u32 v = 0;
    EXPECT_EQ(0u, read_regdword(&d_, 5, &v));
    EXPECT_EQ(valueOf(5), v);
}

}  // namespace
