// The library's UDP port belongs to one session: this test process is a
// program of the control over UDP with the CN stand-in; a second session (an
// nxprobe in a namespace and root of its own) with the same NETLOCALPORT
// fails at init_board with "open datalink channel error", and the first
// session's channel goes on working.
#include "EchoOnChannel.h"
#include "UdpLinkTest.h"
#include "cnsim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

class UdpPortExclusive : public nxtest::UdpLinkTest {
protected:
    void SetUp() override {
        newLink("udpexcl");
        ASSERT_NO_FATAL_FAILURE(startCn({}, "OPENCHTIMEOUT=3000\n"));
        ASSERT_EQ(0u, init_board(nullptr, 7));
        ASSERT_EQ(0u, OpenClientChannel(cnsim::kEchoChannel, 0, 4, 5000, &h_));
        secondRoot_ = env_->root() + "/second";
        secondNs_ = env_->ns() + "b";
        ::mkdir(secondRoot_.c_str(), 0700);
    }
    void TearDown() override {
        if (h_ != kNoChannel) {
            EXPECT_EQ(0u, CloseClientChannel(h_, 5000));
        }
        udpt::waitServersGone(secondRoot_);
        EXPECT_FALSE(udpt::killLeftServers(secondRoot_)) << "the second session left a server program";
        EXPECT_TRUE(udpt::namespaceGone(secondNs_));
        UdpLinkTest::TearDown();
    }
    // nxprobe init in the second session, with the first one's settings.
    std::unique_ptr<nxtest::Proc> secondInit() {
        const std::string ini = secondRoot_ + "/nx.ini";
        {
            std::ofstream f(ini);
            f << nxtest::slurp(env_->ini());
        }
        auto env = nxtest::binOnPath();
        env["NX_NS"] = secondNs_;
        env["NX_ROOT"] = secondRoot_;
        env["NX_INI"] = ini;
        return std::make_unique<nxtest::Proc>("nxprobe", std::vector<std::string>{"init", "--type", "7"},
                                              secondRoot_ + "/init.out", env);
    }
    u32 h_ = kNoChannel;
    std::string secondRoot_, secondNs_;
};

TEST_F(UdpPortExclusive, ASecondSessionOnTheSamePortFailsToOpenAndTheFirstGoesOn) {
    ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, 200, 1));

    auto second = secondInit();
    ASSERT_EQ(0u, second->error());
    EXPECT_EQ(1, second->wait(60000)) << second->output();
    const long code = second->value("init_board");
    EXPECT_EQ(static_cast<long>(kErrOpenDatalinkChannelError), code) << second->output();
    EXPECT_STREQ("open datalink channel error", GetNxComErrorMsg(static_cast<u32>(code)));

    for (u8 i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(nxtest::echoOnChannel(h_, 100 + i, i));
    EXPECT_EQ(1u, GetDataLinkReady());
}

}  // namespace
