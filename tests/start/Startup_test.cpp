// Library start-up and shut-down: the local start-up in process, bad channel
// types, the set-up exports, the server program that cannot be found or never
// reports, two clients joining one channel server, and the exit chain of
// client, LRB refresh server and channel server leaving the namespace empty.
#include "ChanInternal.h"
#include "InitCom.h"
#include "UdpHarness.h"

#include <gtest/gtest.h>

namespace {

// One process attached to its own namespace for the length of a test.
struct Attached {
    nxtest::ScopedNxEnv env;
    bool ok;
    explicit Attached(const char* tag, const std::string& ini = "") : env(tag) {
        if (!ini.empty()) env.writeIni(ini);
        ok = NxProcessAttach();
    }
    ~Attached() {
        NxProcessDetach();
        EXPECT_TRUE(udpt::namespaceGone(env.ns(), 5000));
    }
};

// No server program where the library looks (its own folder, NX_BIN, PATH),
// for the length of a test.
struct NoServerOnPath {
    nxtest::EnvFor e{{{"PATH", "/usr/bin:/bin"}, {"NX_BIN", ""}}};
    std::string none;
    NoServerOnPath() { setServerSearchLibraryFolder(&none); }
    ~NoServerOnPath() { setServerSearchLibraryFolder(nullptr); }
};

TEST(Startup, LocalTypeBuildsChannelsWithoutBoardStep) {
    Attached a("st0");
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(init_board(nullptr, 0), 0u);
    s_ram& r = *gProc.PRam;
    EXPECT_EQ(r.HeadRamReady, 0xAA);
    EXPECT_NE(r.HeadCramReady, 0xAA);  // no board step without a file
    EXPECT_EQ(r.hPortComSync, kDefaultSyncChannel + kNumChannels);
    for (u32 id = 41; id <= 59; ++id) {
        EXPECT_EQ(r.chan_array[id].ChannelType, kTypeServer) << id;
        EXPECT_EQ(r.chan_array[id].ChannelStatus, id == 41 ? kStatusOpen : kStatusOpening) << id;
    }
    u8 board = 0;
    EXPECT_EQ(GetComunicationChannel(&board), 0u);
    EXPECT_EQ(board, 15);
    EXPECT_EQ(threadState().hTlsComSync, kDefaultSyncChannel);
    EXPECT_EQ(exit_board(), 0u);
    EXPECT_EQ(exit_board(), 0u);  // idempotent
}

TEST(Startup, ExitThenInitRunsTheLiveTimeoutThreadAgain) {
    Attached a("stlive");
    ASSERT_TRUE(a.ok);
    setLiveCheckPeriodMs(20);
    ASSERT_EQ(init_board(nullptr, 0), 0u);
    ASSERT_EQ(exit_board(), 0u);
    ASSERT_EQ(init_board(nullptr, 0), 0u);
    // A client channel with a short live period is marked broken by the thread.
    u32 h = kNoChannel;
    ASSERT_EQ(OpenClientChannel(43, 0, 4, 2000, &h), 0u);
    ASSERT_EQ(_SetChannelTimeout(h, 50), 0u);
    // Record fields change under the global lock: read them under it too.
    auto error = [h] {
        GlobalLock g;
        return gProc.PRam->chan_array[h].ChannelError;
    };
    const u32 t0 = Win::tickCount();
    while (error() != kErrLinkReset && Win::tickCount() - t0 < 10000) Win::sleepMs(5);
    EXPECT_EQ(error(), kErrLinkReset);
    CloseClientChannel(h, 2000);
    exit_board();
    setLiveCheckPeriodMs(10000);
}

TEST(Startup, ChannelTypeAboveNineGives4150) {
    Attached a("st10");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(InitComunicationChannel(10), kErrInvalidRemoteChannel);
    EXPECT_EQ(init_board(nullptr, 10), kErrInvalidRemoteChannel);
    EXPECT_EQ(gProc.PrivateCOM_init_board_ERROR, kErrInvalidRemoteChannel);
    EXPECT_EQ(GetComunicationChannel(nullptr), 0u);
    u32 err = 0;
    EXPECT_EQ(CanExecuteOperation(1, &err), 0u);
    EXPECT_EQ(err, kErrInvalidRemoteChannel);
    EXPECT_EQ(CanExecuteOperation(9, &err), 1u);
    EXPECT_EQ(err, 0u);
}

TEST(Startup, ChannelNames) {
    const struct {
        const char* name;
        u32 type;
    } cases[] = {{"PARALLELA", 1}, {"fibra", 2}, {"DualPort", 3}, {"COM1", 4}, {"com2", 5},
                 {"network", 7},   {"SERIALE", 8}, {"COM3", 0},   {"", 0},     {"NETWORKS", 0}};
    for (const auto& c : cases) EXPECT_EQ(ConvComunicationChannel(c.name), c.type) << c.name;
    EXPECT_EQ(ConvComunicationChannel(nullptr), 0u);
}

TEST(Startup, SettingReadersAndConstants) {
    const struct {
        const char* baud;
        u32 want;
    } cases[] = {{"19200", 19200}, {"110", 110}, {"115200", 115200}, {"14400", 115200},
                 {"fast", 115200}, {"", 115200}, {"9600x", 9600}};
    for (const auto& c : cases) {
        nxtest::ScopedNxEnv env("stbaud");
        env.writeIni(std::string("[COM]\nBAUD=") + c.baud + "\nPORT=3\nOPENCHTIMEOUT=1234\n");
        EXPECT_EQ(GetDCBBaudRate(), c.want) << c.baud;
        EXPECT_EQ(GetSerPort(), 3u);
        EXPECT_EQ(GetOpenChanTimeout(), 1234u);
    }
    nxtest::ScopedNxEnv env("stdef");
    EXPECT_EQ(GetDCBBaudRate(), 115200u);
    EXPECT_EQ(GetSerPort(), 1u);
    EXPECT_EQ(GetOpenChanTimeout(), 5000u);
    EXPECT_EQ(com_vers(), 1798u);
    EXPECT_EQ(get_my_node(), 0u);
}

TEST(Startup, DataSizesAreEvenAndFollowTheChannelSize) {
    // Without a link the channel data size is 995.
    EXPECT_EQ(GetMaxRemoteMemoryAccessDataSize(), 986u);
    EXPECT_EQ(GetMaxProgramFlashDataSize(), 986u);
    EXPECT_EQ(GetMaxRemoteMemServiceDataSize(), 984u);
    EXPECT_EQ(GetMaxRemoteFileSystemDataSize(), 916u);
}

TEST(Startup, NoServerProgramGives4224AndTheNextStartBuildsAfresh) {
    NoServerOnPath noPath;
    Attached a("st4224");
    ASSERT_TRUE(a.ok);
    const i32 semsBefore = gProc.NumSemaphore;
    EXPECT_EQ(init_board(nullptr, 7), kErrZoVarozuNotFound);
    EXPECT_NE(gProc.PRam->HeadRamReady, 0xAA);
    EXPECT_EQ(gProc.NumSemaphore, semsBefore);  // the semaphore table was emptied
    // Again: built afresh and refused the same way, not a wait for a server.
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(init_board(nullptr, 7), kErrZoVarozuNotFound);
    EXPECT_LT(Win::tickCount() - t0, 5000u);
    EXPECT_EQ(gProc.NumSemaphore, semsBefore);
    // The area still works locally afterwards.
    EXPECT_EQ(init_board(nullptr, 0), 0u);
    exit_board();
}

TEST(Startup, ServerThatNeverReportsGives4227) {
    NoServerOnPath noPath;
    Attached a("st4227", "[COM]\nOPENCHTIMEOUT=250\n");
    ASSERT_TRUE(a.ok);
    // A stand-in found in the second-try folder that never signals.
    const std::string exe = a.env.root() + "/Nerix/Exe";
    ASSERT_EQ(std::system(("mkdir -p " + exe).c_str()), 0);
    {
        std::FILE* f = std::fopen((exe + "/ZoVarozu.exe").c_str(), "w");
        std::fprintf(f, "#!/bin/sh\necho $$ > \"%s/dummy.pid\"\nexec sleep 20\n", a.env.root().c_str());
        std::fclose(f);
    }
    ASSERT_EQ(::chmod((exe + "/ZoVarozu.exe").c_str(), 0755), 0);
    EXPECT_EQ(findServerProgram(kChannelServerProgram), exe + "/ZoVarozu.exe");
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(init_board(nullptr, 7), kErrZoVarozuTimeout);
    const u32 took = Win::tickCount() - t0;
    EXPECT_GE(took, 900u);  // four times the open time-out
    EXPECT_LT(took, 10000u);
    ASSERT_TRUE(nxtest::waitFile(a.env.root() + "/dummy.pid"));
    const int pid = std::atoi(nxtest::slurp(a.env.root() + "/dummy.pid").c_str());
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    exit_board();
}

// ---- processes: two clients and the exit chain ---------------------------------------------

TEST(StartupChain, TwoClientsJoinOneChannelServer) {
    nxtest::ScopedNxEnv env("st2c");
    {
        udpt::CnLink link(env);
        ASSERT_TRUE(link.start({}));
        // The first client stays attached until the second has ended, so
        // their runs overlap however the two are scheduled.
        const std::string linger = env.root() + "/c2.ended";
        auto c1 = link.probe({"echo", "--count", "300", "--chan", "7", "--linger", linger}, "c1");
        auto c2 = link.probe({"echo", "--count", "300", "--chan", "10"}, "c2");
        EXPECT_EQ(c2->wait(60000), 0) << c2->output();
        if (std::FILE* f = std::fopen(linger.c_str(), "w")) std::fclose(f);
        EXPECT_EQ(c1->wait(60000), 0) << c1->output();
        EXPECT_EQ(c1->value("echoes") + c2->value("echoes"), 600);
        link.waitServersGone();
        EXPECT_EQ(link.cn->stop(), 0);
        // 600 echoes and one close of the CN's file system by the last exit_board:
        // one channel server served both clients.
        EXPECT_NE(link.cn->output().find("requests 601 replies 601"), std::string::npos) << link.cn->output();
    }
    EXPECT_FALSE(udpt::killLeftServers(env.root()));
    EXPECT_TRUE(udpt::namespaceGone(env.ns()));
    EXPECT_TRUE(udpt::namespaceGone(env.ns() + "cn"));
}

TEST(StartupChain, ClientLrbServerAndChannelServerExitInOrder) {
    nxtest::ScopedNxEnv env("stchain");
    {
        udpt::CnLink link(env);
        ASSERT_TRUE(link.start({}));
        // The client starts the LRB refresh server as after a board step on an
        // FPGA board.
        auto c = link.probe({"init", "--type", "7", "--start-lrb", "--hold", "300"}, "c");
        ASSERT_TRUE(nxtest::waitFile(env.root() + "/RAVAVAD.pid", 30000));
        EXPECT_TRUE(Win::fileExists(env.root() + "/ZoVarozu.pid"));
        EXPECT_EQ(c->wait(60000), 0) << c->output();
        EXPECT_EQ(c->value("lrb_server"), 0);
        // The client's detach asks the LRB server to exit; its detach asks the
        // channel server; both end by themselves.
        const u32 t0 = Win::tickCount();
        while ((Win::fileExists(env.root() + "/RAVAVAD.pid") || Win::fileExists(env.root() + "/ZoVarozu.pid")) &&
               Win::tickCount() - t0 < 20000)
            Win::sleepMs(20);
        EXPECT_FALSE(Win::fileExists(env.root() + "/RAVAVAD.pid"));
        EXPECT_FALSE(Win::fileExists(env.root() + "/ZoVarozu.pid"));
        EXPECT_TRUE(udpt::namespaceGone(env.ns()));
        EXPECT_EQ(link.cn->stop(), 0);
        // The channel server closed the four default channels.
        EXPECT_NE(link.cn->output().find("opens 4 closes 4"), std::string::npos) << link.cn->output();
    }
    EXPECT_FALSE(udpt::killLeftServers(env.root()));
    EXPECT_TRUE(udpt::namespaceGone(env.ns() + "cn"));
}

}  // namespace
