// The end of the channel server by a stop signal and what a program holding
// a copy of its socket sees, end to end over UDP (this process the program,
// the channel server and cnsim processes of their own): SIGTERM or SIGINT,
// sent at once after the start-up (the server may not be in its wait yet) or
// once it waits, makes the server close its four default channels with the
// CN and end; the program's copy of the socket is closed as soon as the
// server has gone, so the link's port is free for the next server.
#include "EchoOnChannel.h"
#include "UdpLinkTest.h"
#include "cnsim.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

long statOf(const std::string& stats, const std::string& name) {
    const size_t at = stats.find(" " + name + " ");
    return at == std::string::npos ? -1 : std::strtol(stats.c_str() + at + name.size() + 2, nullptr, 10);
}

// The port is free: a socket binds to it (without address reuse).
bool portFree(u16 port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

struct StopCase {
    const char* name;
    int sig;
    u32 afterMs;  // from the end of the start-up to the signal
};

class ServerStop : public nxtest::UdpLinkTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ServerStop, ClosesItsChannelsEndsAndTheProgramsCopyIsClosed) {
    const StopCase& c = GetParam();
    newLink("sstop");
    ASSERT_NO_FATAL_FAILURE(startCn({}, "OPENCHTIMEOUT=3000\n"));
    ASSERT_EQ(0u, init_board(nullptr, 7));
    const int pid = std::atoi(nxtest::slurp(env_->root() + "/ZoVarozu.pid").c_str());
    ASSERT_GT(pid, 0);
    if (c.afterMs == 0) {
        ASSERT_EQ(0, ::kill(pid, c.sig));
    }
    // A request through this program's copy of the server's socket.
    u32 h = kNoChannel;
    const u32 opened = OpenClientChannel(cnsim::kEchoChannel, 0, 4, 3000, &h);
    if (c.afterMs != 0) {
        ASSERT_EQ(0u, opened);
        ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h, 100, 1));
        Win::sleepMs(c.afterMs);
        ASSERT_EQ(0, ::kill(pid, c.sig));
    }
    const u32 t0 = Win::tickCount();
    while (::kill(pid, 0) == 0 && Win::fileExists(env_->root() + "/ZoVarozu.pid") && Win::tickCount() - t0 < 10000)
        Win::sleepMs(10);
    const u32 took = Win::tickCount() - t0;
    EXPECT_LT(took, 4000u) << "the channel server did not end on its stop signal";
    EXPECT_GE(statOf(cn("stats"), "closes"), 4) << cn("stats");
    // The server has gone: this program holds no copy of its socket.
    bool freed = false;
    for (int i = 0; i < 100 && !(freed = portFree(link_->libPort)); ++i) Win::sleepMs(10);
    EXPECT_TRUE(freed) << "the link's port is still held after the server ended";
    if (h != kNoChannel) CloseClientChannel(h, 1000);
}

const StopCase kCases[] = {
    {"TermAtOnce", SIGTERM, 0},
    {"IntAtOnce", SIGINT, 0},
    {"TermWhileItWaits", SIGTERM, 300},
    {"IntWhileItWaits", SIGINT, 300},
};

INSTANTIATE_TEST_SUITE_P(Cases, ServerStop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

}  // namespace
