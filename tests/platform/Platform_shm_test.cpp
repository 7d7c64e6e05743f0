// Named mappings and namespaces of the platform layer: sharing between
// processes, size checks, clean-up after the last process, recovery after a
// killed one, isolation of namespaces, the version check of the object area.
#include "PeerRun.h"
#include "TestEnv.h"
#include "Win32.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>
#include <vector>

using namespace Win;

namespace {

// Checks what named objects leave under /dev/shm and who can see them, by pairing calls in this
// process with peer programs started through peer::run and peer::Peer. Peers take the namespace
// from NX_NS in the environment, so both sides meet in one namespace unless withNs switches it.
// Peers answer through exit codes and ready marks, and a killed one plays the part of a crash.
// Every test ends in a detach, after which no file of the namespace may remain.
class PlatformShm : public ::testing::Test {
protected:
    nxtest::ScopedNxEnv env {"pm"};
    void TearDown() override {
        // Runs also after tests that never attached or have already detached, so a detach too many
        // has to be harmless. A test that attaches twice must undo one attach itself.
        nsDetach();
        EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
    }
};

bool hasFile(const std::string& ns, const std::string& name) {
    const auto files = nxtest::shmFilesOf(ns);
    return std::find(files.begin(), files.end(), ns + "." + name) != files.end();
}

// Runs f with NX_NS set to ns (for the peers it starts), then restores it.
template <class F>
void withNs(const std::string& ns, F f) {
    // NX_NS must be set already, because a string cannot be built from a null pointer. An ASSERT
    // that fails inside f returns only from f, so the old value is still put back.
    const std::string old = std::getenv("NX_NS");
    setenv("NX_NS", ns.c_str(), 1);
    f();
    setenv("NX_NS", old.c_str(), 1);
}

// ---- mappings --------------------------------------------------------------------

TEST_F(PlatformShm, TwoProcessesSeeEachOthersWrites) {
    ASSERT_EQ(nsAttach(), 0u);
    bool created = false;
    Handle h = createMapping("HeadRam", 1105084, &created);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(created);
    EXPECT_EQ(lastError(), kErrorSuccess);
    auto* p = static_cast<u8*>(mapView(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::count(p, p + 1105084, 0), 1105084);   // created zero-filled

    // Offset 1105083 is the last byte of the 1105084 asked for, so the peer's write shows that the
    // size is not cut down to whole pages.
    ASSERT_EQ(peer::run({"map-write", "HeadRam", "1105083", "0x5A"}), 0);
    EXPECT_EQ(p[1105083], 0x5A);
    p[4096] = 0x33;
    EXPECT_EQ(peer::run({"map-read", "HeadRam", "4096"}), 0x33);

    auto* q = static_cast<u8*>(mapView(h));   // a second view of the same memory
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    q[7] = 9;
    EXPECT_EQ(p[7], 9);
    EXPECT_TRUE(unmapView(q));
    // The first call ended this view, so its address is no longer known; p is a separate view and
    // still needs its own unmap.
    EXPECT_FALSE(unmapView(q));
    EXPECT_TRUE(unmapView(p));
    closeHandle(h);
    EXPECT_FALSE(hasFile(env.ns(), "map.HeadRam"));   // last handle: the file goes
}

TEST_F(PlatformShm, ExistingMappingSmallerThanAskedIsRefused) {
    ASSERT_EQ(nsAttach(), 0u);
    bool created = false;
    Handle h = createMapping("SharedName1", 4096, &created);
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(createMapping("SharedName1", 4097, &created), nullptr);
    EXPECT_EQ(lastError(), kErrorInvalidParameter);

    Handle smaller = createMapping("SharedName1", 100, &created);
    ASSERT_NE(smaller, nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(lastError(), kErrorAlreadyExists);
    EXPECT_EQ(mappingSize(smaller), 4096u);   // the whole of it

    Handle opened = openMapping("SharedName1");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(mappingSize(opened), 4096u);
    EXPECT_EQ(openMapping("SharedName2"), nullptr);
    EXPECT_EQ(lastError(), kErrorFileNotFound);
    EXPECT_EQ(createMapping("Zero", 0, &created), nullptr);
    EXPECT_EQ(createMutex("SharedName1", false), nullptr);   // the name is taken by a mapping
    for (Handle x : {h, smaller, opened}) closeHandle(x);
}

TEST_F(PlatformShm, NamesBecomeSafeFileNames) {
    ASSERT_EQ(nsAttach(), 0u);
    bool created = false;
    Handle a = createMapping("Local\\a b%", 64, &created);
    Handle b = createMapping("../../etc/x", 64, &created);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(hasFile(env.ns(), "map.Local%5Ca%20b%25"));
    EXPECT_TRUE(hasFile(env.ns(), "map.%2E%2E%2F%2E%2E%2Fetc%2Fx"));
    // The percent sign is itself escaped, to %25, so this name turns into Local%255Ca and so on
    // and cannot meet the file of the first mapping.
    Handle c = createMapping("Local%5Ca%20b%25", 64, &created);   // its own object
    EXPECT_TRUE(created);
    for (Handle x : {a, b, c}) closeHandle(x);
}

TEST_F(PlatformShm, ConcurrentCreateGivesOneCreatorAndFullSizes) {
    ASSERT_EQ(nsAttach(), 0u);
    Handle ready = createSemaphore("Ready", 0, 100);
    // Manual-reset, so the single setEvent(go) lets all six peers through at once; an auto-reset
    // event would release only one.
    Handle go = createEvent("Go", true, false);
    Handle done = createSemaphore("Done", 0, 100);
    Handle quit = createEvent("Exit", true, false);
    constexpr int kPeers = 6;
    std::vector<std::unique_ptr<peer::Peer>> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(std::make_unique<peer::Peer>(
            std::vector<std::string> {"map-race", "RamData", "3000000"}));
    for (int i = 0; i < kPeers; ++i) ASSERT_EQ(waitOne(ready, 20000), kWaitObject0);
    setEvent(go);
    for (int i = 0; i < kPeers; ++i) ASSERT_EQ(waitOne(done, 20000), kWaitObject0);
    // Set only after six posts of done, so that no peer is told to leave while another may still
    // be creating. A mapping dropped by its last holder could be created a second time and spoil
    // the count.
    setEvent(quit);
    int creators = 0;
    for (auto& p : peers) {
        const int code = p->exitCode();
        EXPECT_TRUE(code == 0 || code == 1) << code;
        creators += code == 1;
    }
    EXPECT_EQ(creators, 1);
    for (Handle x : {ready, go, done, quit}) closeHandle(x);
}

// ---- namespaces ------------------------------------------------------------------

TEST_F(PlatformShm, LastDetachLeavesNothing) {
    ASSERT_EQ(nsAttach(), 0u);
    ASSERT_EQ(nsAttach(), 0u);   // counted
    bool created = false;
    // No handle is kept, so nothing but the last detach can remove these objects.
    ASSERT_NE(createMapping("HeadRam", 8192, &created), nullptr);   // handles left open
    ASSERT_NE(createMutex("InterprocSyncro", false), nullptr);
    ASSERT_EQ(peer::run({"attach"}), 0);   // another process comes and goes
    nsDetach();
    EXPECT_TRUE(hasFile(env.ns(), "map.HeadRam"));   // still attached once
    EXPECT_TRUE(hasFile(env.ns(), "objects"));
    nsDetach();
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
}

TEST_F(PlatformShm, LazyAttachIsUndoneByDetach) {
    Handle e = createEvent("Lazy", false, false);   // attaches on its own
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(hasFile(env.ns(), "objects"));
    nsDetach();
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty());
    EXPECT_FALSE(setEvent(e));   // the handle did not survive the detach
    EXPECT_EQ(lastError(), kErrorInvalidHandle);
    EXPECT_TRUE(closeHandle(e));
}

TEST_F(PlatformShm, NamespaceOfAKilledProcessStartsFresh) {
    {
        peer::Peer holder({"hold-ns", "held"});
        // The mark has to be seen before the kill, or the process could die before its objects
        // exist and leave nothing to clear.
        ASSERT_TRUE(peer::waitReady(env.root(), "held"));
        holder.kill();
    }
    EXPECT_TRUE(hasFile(env.ns(), "map.StaleMap"));   // left by the dead process
    ASSERT_EQ(nsAttach(), 0u);
    EXPECT_FALSE(hasFile(env.ns(), "map.StaleMap"));
    EXPECT_EQ(openMutex("Stale"), nullptr);
    EXPECT_EQ(lastError(), kErrorFileNotFound);
    EXPECT_EQ(openSemaphore("StaleSem"), nullptr);
    EXPECT_EQ(openMapping("StaleMap"), nullptr);
    bool created = false;
    Handle m = createMapping("StaleMap", 4096, &created);
    EXPECT_TRUE(created);
    closeHandle(m);
}

TEST_F(PlatformShm, ProcessKilledInsideTheObjectTableIsRecoveredFrom) {
    ASSERT_EQ(nsAttach(), 0u);
    // Manual-reset and set from the start, so a zero wait can later tell whether its record
    // survived, without changing it.
    Handle keep = createEvent("Keep", true, true);
    {
        peer::Peer dying({"die-in-table", "HalfMade", "held"});
        ASSERT_TRUE(peer::waitReady(env.root(), "held"));
        dying.kill();
    }
    // The table is usable again, and the half-made record is no object.
    Handle s = createSemaphore("HalfMade", 0, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(lastError(), kErrorSuccess);   // created, not found
    EXPECT_EQ(waitOne(keep, 0), kWaitObject0);   // what existed before is intact
    closeHandle(s);
    closeHandle(keep);
}

TEST_F(PlatformShm, NamespacesDoNotSeeEachOther) {
    ASSERT_EQ(nsAttach(), 0u);
    Handle m = createMutex("InterprocSyncro", false);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(peer::run({"open-mutex", "InterprocSyncro"}), 0);
    const std::string other = env.ns() + "x";
    withNs(other, [&] {
        // The peer adds the error to 20, which keeps a failed open apart from exit code 0 for
        // success.
        EXPECT_EQ(peer::run({"open-mutex", "InterprocSyncro"}),
                  20 + static_cast<int>(kErrorFileNotFound));
    });
    EXPECT_TRUE(nxtest::shmFilesOf(other).empty());
    closeHandle(m);
}

TEST_F(PlatformShm, InvalidNamespaceNamesAreRefused) {
    // Files are named namespace, dot, object, so with a dot allowed a.b.objects could also be read
    // as b.objects in namespace a.
    for (const char* bad : {"a.b", "../x", "a/b", "", "a b", "x\\y"}) {
        withNs(bad, [&] {
            EXPECT_EQ(nsAttach(), kErrorInvalidParameter) << bad;
            EXPECT_EQ(createMutex("M", false), nullptr) << bad;
            EXPECT_EQ(lastError(), kErrorInvalidParameter);
        });
    }
    const std::string longest(40, 'n'), tooLong(41, 'n');
    withNs(tooLong, [&] { EXPECT_EQ(nsAttach(), kErrorInvalidParameter); });
    withNs(longest, [&] {
        // Detached inside the lambda because TearDown looks only at the files of env.ns(), not at
        // this namespace.
        ASSERT_EQ(nsAttach(), 0u);
        EXPECT_EQ(nsName(), longest);
        nsDetach();
        EXPECT_TRUE(nxtest::shmFilesOf(longest).empty());
    });
}

TEST_F(PlatformShm, AreaOfAnotherVersionIsRefusedAndLeftAlone) {
    // The holder has to stay alive: without a live process the attach would start the namespace
    // afresh instead of refusing it.
    peer::Peer holder({"hold-ns", "held"});
    ASSERT_TRUE(peer::waitReady(env.root(), "held"));
    const std::string path = "/dev/shm/" + env.ns() + ".objects";
    {
        // Opened without O_TRUNC, so only the four bytes at offset 4, the version, change and the
        // rest of the area stays as it was.
        const int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const u32 version = 99;
        ASSERT_EQ(::pwrite(fd, &version, sizeof version, 4), 4);
        ::close(fd);
    }
    const std::string before = nxtest::slurp(path);
    EXPECT_EQ(nsAttach(), kErrorBadVersion);
    EXPECT_EQ(createMutex("M", false), nullptr);
    EXPECT_EQ(lastError(), kErrorBadVersion);
    EXPECT_EQ(nxtest::slurp(path), before);

    // Garbage from the first byte on is refused the same way.
    {
        const int fd = ::open(path.c_str(), O_WRONLY);
        const std::vector<char> junk(64, '\x7f');
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), 64);
        ::close(fd);
    }
    EXPECT_EQ(nsAttach(), kErrorBadVersion);
    holder.kill();
    // The refused attaches must not have been counted, since TearDown makes one detach and then
    // expects no files.
    EXPECT_EQ(nsAttach(), 0u);   // nobody live: started afresh
}

}  // namespace
