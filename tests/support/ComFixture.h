// The fixture the shared-area tests build on: its own namespace and root
// (nxtest::ScopedNxEnv), helper processes started from nxprobe, and a
// teardown that kills and reaps every helper still running, detaches and
// checks that nothing of the namespace is left in /dev/shm.
//
// Callers: the shared-area, pool and channel tests, once per case. Never:
// leave a helper running or a namespace file behind a finished case.
#pragma once

#include "ComInternal.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace nxtest {

class ComFixture : public ::testing::Test {
protected:
    // A fresh namespace named after the suite.
    void startEnv(const char* name) { env_ = std::make_unique<ScopedNxEnv>(name); }

    // Attaches this process and starts its channels in local mode with an
    // area 0 of areaBytes: area 0's memory, or null with the failure reported.
    static u8* attachLocal(u32 areaBytes) {
        if (!NxProcessAttach()) {
            ADD_FAILURE() << "the process did not attach";
            return nullptr;
        }
        const u32 e = nxChannelsStartUp(areaBytes);
        EXPECT_EQ(0u, e) << "channel start-up";
        return e == 0 ? gProc.prfsh_cram[0] : nullptr;
    }

    // Kills and reaps every helper still running.
    void reapProbes() {
        for (auto& p : procs_)
            if (Win::processAlive(p)) {
                Win::killProcess(p);
                int c;
                Win::waitProcess(p, 5000, &c);
            }
    }
    // Detaches this process, then expects the namespace gone.
    void detachAndExpectNamespaceGone() {
        NxProcessDetach();
        expectNamespaceGone();
    }
    void expectNamespaceGone() {
        EXPECT_TRUE(shmFilesOf(env_->ns()).empty()) << "namespace left behind";
        env_.reset();
    }

    // Starts nxprobe with args; the reference stays valid for the whole case.
    Win::Process& spawn(std::vector<std::string> args) {
        args.insert(args.begin(), "nxprobe");
        procs_.emplace_back();
        EXPECT_EQ(0u, Win::spawnProcess(binDir() + "/nxprobe", args, &procs_.back()));
        return procs_.back();
    }
    // Exit code of a helper, or -1 when it did not end in time.
    int exitOf(Win::Process& p) { return exitOf(p, exitWaitMs_); }
    // Every packet of the pool back in it once, each in a sound state, none
    // left on a port.
    static void expectPoolWhole() {
        PoolReport r = poolReport();
        EXPECT_EQ(kNumPackets, r.nPackets);
        EXPECT_EQ(kNumPackets, r.distinct);
        EXPECT_TRUE(r.statesOk);
        EXPECT_EQ(0u, r.queuedOnPorts);
    }
    // Polls a condition on the shared area (under the global lock) for up to 10 s.
    template <class F>
    bool eventually(F f) {
        for (int i = 0; i < 1000; ++i) {
            {
                GlobalLock g;
                if (f()) return true;
            }
            Win::sleepMs(10);
        }
        return false;
    }

    int exitOf(Win::Process& p, u32 timeoutMs) {
        int code = -1;
        if (Win::waitProcess(p, timeoutMs, &code) != Win::kWaitObject0) return -1;
        return code;
    }

    std::unique_ptr<ScopedNxEnv> env_;
    std::deque<Win::Process> procs_;
    u32 exitWaitMs_ = 30000;
};

}  // namespace nxtest
