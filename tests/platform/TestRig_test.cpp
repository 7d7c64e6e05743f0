// The test rig's own clean-up: a test's namespace files are gone after its
// environment whatever the test left, and what a test process that died left
// (a program it started, its namespace files, its root folder) is ended and
// removed by the next test process's first environment, while a live test's
// leftovers and foreign programs are not touched.
#include "Procs.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

bool shmExists(const std::string& name) { return std::filesystem::exists("/dev/shm/" + name); }

void touch(const std::string& path) { std::ofstream(path) << "x"; }

// A pid that ran and ended.
long deadPid() {
    Win::Process p;
    if (Win::spawnProcess("/bin/true", {"true"}, &p) != 0) return 0;
    const long pid = p.pid;
    int code = 0;
    Win::waitProcess(p, 5000, &code);
    return pid;
}

TEST(TestRig, ANamespaceLeftBehindIsRemovedAtTheEnvironmentsEnd) {
    std::string ns;
    {
        nxtest::ScopedNxEnv env("rigleft");
        ns = env.ns();
        touch("/dev/shm/" + ns + ".live");
        touch("/dev/shm/" + ns + "cn.objects");
    }
    EXPECT_FALSE(shmExists(ns + ".live"));
    EXPECT_FALSE(shmExists(ns + "cn.objects"));
}

TEST(TestRig, WhatADeadTestLeftIsEndedAndRemoved) {
    // Before this process's first environment: the leftovers of a test
    // process that died, and of one that still runs (this one).
    const long dead = deadPid();
    ASSERT_GT(dead, 0);
    const std::string deadNs = "rigdead" + std::to_string(dead) + "_0";
    // A tag with digits of its own (as "st4227") names no other pid.
    const std::string liveNs = "rig42live" + std::to_string(::getpid()) + "_99";
    const std::string tmp = std::filesystem::temp_directory_path().string();
    const std::string deadRoot = tmp + "/nxroot_" + deadNs + "_AbCdEf";
    const std::string liveRoot = tmp + "/nxroot_" + liveNs + "_AbCdEf";
    std::filesystem::create_directories(deadRoot);
    std::filesystem::create_directories(liveRoot);
    std::ofstream(liveRoot + "/.owner") << ::getpid() << "\n";
    touch("/dev/shm/" + deadNs + ".live");
    touch("/dev/shm/" + liveNs + ".live");
    // A program the dead test started (its environment names the root) and
    // one that only has its pid in the list.
    Win::Process left, foreign;
    {
        nxtest::EnvFor e({{"NX_ROOT", deadRoot}});
        ASSERT_EQ(0u, Win::spawnProcess("/bin/sleep", {"sleep", "60"}, &left));
    }
    ASSERT_EQ(0u, Win::spawnProcess("/bin/sleep", {"sleep", "60"}, &foreign));
    const long foreignPid = foreign.pid;
    std::ofstream(deadRoot + "/.procs") << left.pid << "\n" << foreignPid << "\n";
    // Last: from here on any test process's first environment may end it.
    std::ofstream(deadRoot + "/.owner") << dead << "\n";

    { nxtest::ScopedNxEnv env("rigsweep"); }

    int code = 0;
    EXPECT_EQ(Win::kWaitObject0, Win::waitProcess(left, 5000, &code)) << "the dead test's program still runs";
    EXPECT_NE(Win::kWaitObject0, Win::waitProcess(foreign, 0, &code)) << "a foreign program was ended";
    EXPECT_FALSE(std::filesystem::exists(deadRoot));
    EXPECT_FALSE(shmExists(deadNs + ".live"));
    EXPECT_TRUE(std::filesystem::exists(liveRoot));
    EXPECT_TRUE(shmExists(liveNs + ".live"));
    Win::killProcess(foreign);
    Win::waitProcess(foreign, 5000, &code);
    if (left.pid > 0) Win::killProcess(left);
    EXPECT_GT(foreignPid, 0);
    std::filesystem::remove_all(liveRoot);
    std::remove(("/dev/shm/" + liveNs + ".live").c_str());
}

}  // namespace
