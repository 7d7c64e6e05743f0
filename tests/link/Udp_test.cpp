// The road over UDP: the library's start-up with the channel server program,
// the data link to the CN stand-in (cnsim) and back, through a lossy relay,
// and the network transport's own receiver rules. Every peer is a separate
// process on free 127.0.0.1 ports; each test leaves no process and nothing of
// its namespaces in /dev/shm.
#include "DevNet.h"
#include "UdpHarness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace {

using udpt::CnLink;

struct ChainGuard {
    nxtest::ScopedNxEnv& env;
    std::string cnNs;
    ~ChainGuard() {
        EXPECT_FALSE(udpt::killLeftServers(env.root())) << "a server program was left running";
        EXPECT_TRUE(udpt::namespaceGone(env.ns()));
        EXPECT_TRUE(udpt::namespaceGone(cnNs));
    }
};

// Lines of the CN's transcript that contain the text (one line per packet).
long transcriptCount(const CnLink& link, const std::string& text) {
    std::istringstream s(nxtest::slurp(link.cnRoot + "/transcript"));
    long n = 0;
    for (std::string line; std::getline(s, line);)
        if (line.find(text) != std::string::npos) ++n;
    return n;
}

// The CN got every echo request once and answered each: counted on the echo
// channel, since the library's own services (the file system closed at
// exit_board) also send requests.
void expectEchoesServedOnce(const CnLink& link, long n) {
    EXPECT_EQ(transcriptCount(link, " rx ch=7 ch_data "), n) << link.cn->output();
    EXPECT_EQ(transcriptCount(link, " tx ch=7 ch_data "), n) << link.cn->output();
    EXPECT_NE(link.cn->output().find("naks 0 "), std::string::npos) << link.cn->output();
}

// ---- echoes over each protocol version --------------------------------------------------

class UdpVersion : public ::testing::TestWithParam<int> {};

TEST_P(UdpVersion, ThousandEchoesArriveInOrder) {
    nxtest::ScopedNxEnv env("udpv");
    ChainGuard guard{env, env.ns() + "cn"};
    {
        CnLink link(env);
        const std::string v = std::to_string(GetParam());
        ASSERT_TRUE(link.start({"--version", v}, "DATALINK_VERSION=" + v + "\n"));
        auto p = link.probe({"echo", "--count", "1000", "--bytes", "200"}, "echo");
        ASSERT_EQ(p->wait(60000), 0) << p->output();
        EXPECT_EQ(p->value("echoes"), 1000);
        EXPECT_EQ(p->value("errors"), 0);
        EXPECT_EQ(p->value("out_of_order"), 0);
        EXPECT_EQ(p->value("link_version"), GetParam());
        EXPECT_EQ(p->value("link_max_data"), GetParam() == 3 ? 995 : 962);
        link.waitServersGone();
        EXPECT_EQ(link.cn->stop(), 0);
        expectEchoesServedOnce(link, 1000);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, UdpVersion, ::testing::Values(1, 2, 3));

// ---- refusal and resynchronisation ------------------------------------------------------

TEST(Udp, ConnNakFromTheCnGives4104) {
    nxtest::ScopedNxEnv env("udpnak");
    ChainGuard guard{env, env.ns() + "cn"};
    {
        CnLink link(env);
        ASSERT_TRUE(link.start({"--conn-nak"}, "OPENCHTIMEOUT=1000\n"));
        auto p = link.probe({"init", "--type", "7"}, "init");
        EXPECT_EQ(p->wait(60000), 1);
        EXPECT_EQ(p->value("init_board"), 4104) << p->output();
        EXPECT_EQ(p->value("channel_type"), 0);
    }
}

TEST(Udp, ResyncFromTheCnGives4208AndTheLinkRecovers) {
    nxtest::ScopedNxEnv env("udprs");
    ChainGuard guard{env, env.ns() + "cn"};
    {
        CnLink link(env);
        ASSERT_TRUE(link.start({}));
        auto p = link.probe({"echo", "--count", "4000", "--bytes", "32"}, "echo");
        // Resynchronise from the CN's side while the echoes run.
        const std::string transcript = link.cnRoot + "/transcript";
        const u32 t0 = Win::tickCount();
        while (nxtest::slurp(transcript).find("ch=7 ch_data") == std::string::npos &&
               Win::tickCount() - t0 < 20000)
            Win::sleepMs(5);
        EXPECT_EQ(udpt::cnCommand(link.control, "resync"), "ok");
        ASSERT_EQ(p->wait(60000), 0) << p->output();
        EXPECT_EQ(p->value("echoes"), 4000);
        EXPECT_GE(p->value("resyncs"), 1);
        EXPECT_EQ(p->value("errors"), 0);
    }
}

// ---- through the lossy relay --------------------------------------------------------------

TEST(Udp, LossyRelayEveryEchoOnceAndInOrder) {
    nxtest::ScopedNxEnv env("udprl");
    ChainGuard guard{env, env.ns() + "cn"};
    {
        CnLink link(env);
        ASSERT_TRUE(link.start({"--data-timeout", "20"}, "DATATIMEOUT=20\nOPENCHTIMEOUT=20000\n",
                               {"--loss", "10", "--corrupt", "2", "--dup", "2", "--reorder", "2",
                                "--truncate", "1", "--seed", "7"}));
        auto p = link.probe({"echo", "--count", "1000", "--bytes", "100", "--timeout", "30000"}, "echo");
        ASSERT_EQ(p->wait(110000), 0) << p->output();
        // A link reset here would come from no peer's reset: loss alone
        // (time-outs of 20 ms) never makes one.
        std::printf("link resets %ld, time-outs %ld\n", p->value("resyncs"), p->value("link_timeouts"));
        EXPECT_EQ(p->value("resyncs"), 0);
        EXPECT_EQ(p->value("echoes"), 1000);
        EXPECT_EQ(p->value("out_of_order"), 0);
        EXPECT_GT(p->value("link_data_retransmitted"), 0);
        EXPECT_GT(p->value("link_bad_data_received") + p->value("link_timeouts"), 0);
        link.waitServersGone();
        EXPECT_EQ(link.cn->stop(), 0);
        expectEchoesServedOnce(link, 1000);
        link.relay->stop();
        EXPECT_NE(link.relay->output().find("lost"), std::string::npos);
    }
}

// The CN's timer thread late at each of its waits (a busy machine): every
// answer the relay loses is still sent again when its time-out passes, so
// no echo waits out its 30 s.
TEST(Udp, LossyRelayWithTheCnsTimerThreadLateEveryEchoOnce) {
    nxtest::ScopedNxEnv env("udprlag");
    ChainGuard guard{env, env.ns() + "cn"};
    {
        CnLink link(env);
        ASSERT_TRUE(link.start({"--data-timeout", "20"}, "DATATIMEOUT=20\nOPENCHTIMEOUT=20000\n",
                               {"--loss", "10", "--seed", "11"}));
        ASSERT_EQ(udpt::cnCommand(link.control, "timerlag 10"), "ok");
        auto p = link.probe({"echo", "--count", "1000", "--bytes", "100", "--timeout", "30000"}, "echo");
        ASSERT_EQ(p->wait(110000), 0) << p->output();
        EXPECT_EQ(p->value("echoes"), 1000);
        EXPECT_EQ(p->value("errors"), 0);
        EXPECT_EQ(p->value("out_of_order"), 0);
        const std::string stats = udpt::cnCommand(link.control, "stats");
        std::printf("CN: %s\n", stats.c_str());
        EXPECT_EQ(stats.find("retransmitted 0 "), std::string::npos) << stats;
        link.waitServersGone();
        EXPECT_EQ(link.cn->stop(), 0);
        expectEchoesServedOnce(link, 1000);
    }
}

// ---- the transport's receiver rules, in process -----------------------------------------

struct Queued {
    NetTransport* t;
    std::atomic<u32> frames{0};
    std::atomic<u32> lastLen{0};
};

bool waitCount(const std::atomic<u32>& c, u32 want) {
    const u32 t0 = Win::tickCount();
    while (c.load() < want) {
        if (Win::tickCount() - t0 > 10000) return false;
        Win::sleepMs(1);
    }
    return true;
}

TEST(UdpTransport, OnlyTheCnsAddressAndPortAndSaneSizesAreQueued) {
    nxtest::ScopedNxEnv env("udptr");
    ASSERT_EQ(Win::nsAttach(), 0u);
    {
        u16 cnPort = 0, otherPort = 0;
        const int cn = udpt::loopbackSocket(&cnPort);
        const int other = udpt::loopbackSocket(&otherPort);
        NetTransport t;
        Queued q{&t};
        t.config.localPort = 0;
        t.config.remotePort = cnPort;
        t.hooks.owner = &q;
        t.hooks.deliver = [](void* o, const u8* frame, u32 n) {
            auto* qq = static_cast<Queued*>(o);
            // DevRead gives back the frame handed over, from the same buffer.
            TS_FRAME f;
            u32 back = 0;
            qq->t->read(&f, &back);
            if (back == n && std::memcmp(f.Bytes, frame, n) == 0) qq->lastLen.store(n);
            qq->frames.fetch_add(1);
        };
        Driver d = makeNetDriver(&t);
        ASSERT_EQ(t.init(), 0u);
        ASSERT_EQ(t.open(&d), 0u);
        const u16 me = t.boundPort();
        ASSERT_NE(me, 0);

        TS_FRAME ack{};
        frameSetWord(ack.Bytes, 7, 3, fk_ack);
        sealFrame(&ack);
        // Another source port on the CN's address: dropped.
        udpt::sendToLoopback(other, me, ack.Bytes, 7);
        // From the CN: a zero-length datagram, one too long, one whose size
        // word says 1,007: all dropped, and the receiver goes on.
        udpt::sendToLoopback(cn, me, ack.Bytes, 0);
        std::vector<u8> big(1100, 0);
        udpt::sendToLoopback(cn, me, big.data(), big.size());
        TS_FRAME bad = ack;
        frameSetWord(bad.Bytes, 1007, 3, fk_ack);
        udpt::sendToLoopback(cn, me, bad.Bytes, 7);
        // A good one from the CN is queued.
        udpt::sendToLoopback(cn, me, ack.Bytes, 7);
        ASSERT_TRUE(waitCount(q.frames, 1));
        EXPECT_EQ(q.lastLen.load(), 7u);
        Win::sleepMs(50);
        EXPECT_EQ(q.frames.load(), 1u);
        EXPECT_EQ(t.counters.droppedSource.load(), 1u);
        EXPECT_EQ(t.counters.droppedSize.load(), 3u);
        EXPECT_EQ(t.counters.reopens.load(), 0u);

        // A write reaches the CN's socket as one datagram of FrameSize bytes.
        u32 written = 0;
        EXPECT_EQ(t.write(&ack, &written), 0u);
        EXPECT_EQ(written, 7u);
        u8 buf[64];
        EXPECT_EQ(::recv(cn, buf, sizeof buf, 0), 7);

        // The close wakes the blocked receiver: it returns at once.
        const u32 t0 = Win::tickCount();
        EXPECT_EQ(t.close(&d), 0u);
        EXPECT_LT(Win::tickCount() - t0, 5000u);
        EXPECT_EQ(d.DevInfo, 0xFFFFFFFFu);
        EXPECT_FALSE(t.isOpen());
        ::close(cn);
        ::close(other);
    }
    Win::nsDetach();
}

TEST(UdpTransport, CtrlWaitsForTheLowestTimeoutAndNeverAnswersAFrame) {
    nxtest::ScopedNxEnv env("udpctl");
    ASSERT_EQ(Win::nsAttach(), 0u);
    {
        NetTransport t;
        t.config.localPort = 0;
        t.hooks.lowestTimeout = [](void*) -> u32 { return 30; };
        Driver d = makeNetDriver(&t);
        ASSERT_EQ(t.open(&d), 0u);
        i32 check = -1;
        EXPECT_EQ(t.ctrl(&d, &check), 0u);
        EXPECT_EQ(check, 1);  // ran out
        EXPECT_NE(t.resume(), 0u);
        EXPECT_EQ(t.ctrl(&d, &check), 0u);
        EXPECT_EQ(check, 0);  // woken
        t.close(&d);
        // Closed: the wake-up has nothing to post.
        EXPECT_EQ(t.resume(), 0u);
    }
    Win::nsDetach();
}

}  // namespace
