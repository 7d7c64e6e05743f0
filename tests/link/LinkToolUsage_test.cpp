// The link tools' command lines, each tool run as a process of its own:
// udprelay's usage text (asked for: stdout, exit 0; a bad command line, a
// value that is not a number of its range included: a short usage on
// stderr, exit 2), and nxprobe echo refusing a request size it
// cannot send (under 4, above the largest packet, or above the largest
// payload of the link's version, found against the CN stand-in at version 1)
// with a usage error instead of echoing another size.
#include "UdpLinkTest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nxtest::ErrText;
using nxtest::runTool;

struct UsageCase {
    const char* name;
    const char* program;
    std::vector<std::string> args;
    int code;
    bool usageOnStdout;  // the usage text on stdout, else on stderr
    const char* errHas;  // a text stderr holds ("" : stderr empty)
};

class LinkToolUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(LinkToolUsage, AnswersItsCommandLine) {
    const UsageCase& c = GetParam();
    nxtest::ScopedNxEnv env("toolusage");
    const auto r = runTool(nxtest::binDir() + "/" + c.program, c.args, env.root() + "/run", 20000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(c.code, r.code) << r.out << r.err;
    const std::string usage = std::string("usage: ") + c.program;
    if (c.usageOnStdout) {
        EXPECT_EQ(0u, r.out.rfind(usage, 0)) << r.out;
        EXPECT_EQ("", r.err);
    } else {
        EXPECT_EQ("", r.out) << "results only on stdout";
        if (std::string(c.program) == "udprelay") {
            EXPECT_NE(std::string::npos, r.err.find(usage)) << r.err;
        }
    }
    if (*c.errHas) {
        EXPECT_NE(std::string::npos, r.err.find(c.errHas)) << r.err;
    }
    EXPECT_TRUE(nxtest::shmFilesOf(env.ns()).empty()) << "a refused command line attaches nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Tools, LinkToolUsage,
    ::testing::Values(
        UsageCase{"RelayHelp", "udprelay", {"--help"}, 0, true, ""},
        UsageCase{"RelayShortHelp", "udprelay", {"--loss", "5", "-h"}, 0, true, ""},
        UsageCase{"RelayUnknownOption", "udprelay", {"--lose", "5"}, 2, false, "unknown option --lose"},
        UsageCase{"RelayOptionWithoutValue", "udprelay", {"--a-peer", "5", "--b-peer"}, 2, false,
                  "--b-peer needs a value"},
        UsageCase{"RelayPortNotANumber", "udprelay", {"--a-port", "7x", "--a-peer", "1", "--b-peer", "2"}, 2, false,
                  "--a-port needs a number in its range, not 7x"},
        UsageCase{"RelayPortOutOfRange", "udprelay", {"--a-peer", "70000", "--b-peer", "2"}, 2, false,
                  "--a-peer needs a number in its range, not 70000"},
        UsageCase{"RelayLossAboveAll", "udprelay", {"--loss", "120", "--a-peer", "1", "--b-peer", "2"}, 2, false,
                  "--loss needs a number in its range, not 120"},
        UsageCase{"RelayNoPeers", "udprelay", {"--a-port", "0"}, 2, false, "--a-peer and --b-peer are needed"},
        UsageCase{"EchoTooSmall", "nxprobe", {"echo", "--count", "1", "--bytes", "3"}, 2, false,
                  "--bytes must lie in 4 to 995"},
        UsageCase{"EchoAboveThePacket", "nxprobe", {"echo", "--count", "1", "--bytes", "996"}, 2, false,
                  "--bytes must lie in 4 to 995"},
        UsageCase{"EchoNotANumber", "nxprobe", {"echo", "--count", "1", "--bytes", "64x"}, 2, false,
                  "--bytes needs a number"}),
    [](const auto& info) { return std::string(info.param.name); });

// nxprobe echo against the CN stand-in on a version-1 link (largest payload
// 962): a size above it is refused once the link is up, the largest echoes.
class EchoSizeOnTheLink : public nxtest::UdpLinkTest {
protected:
    void SetUp() override {
        newLink("echosize");
        ASSERT_NO_FATAL_FAILURE(startCn({"--version", "1"}, "OPENCHTIMEOUT=3000\n"));
    }
    nxtest::ToolRun echo(const std::string& bytes, const std::string& tag) {
        return runTool(nxtest::binDir() + "/nxprobe", {"echo", "--count", "5", "--bytes", bytes, "--timeout", "5000"},
                       env_->root() + "/" + tag, 60000);
    }
};

TEST_F(EchoSizeOnTheLink, ASizeAboveTheLinksPayloadIsAUsageErrorAndTheLargestEchoes) {
    const auto refused = echo("963", "refused");
    EXPECT_EQ(2, refused.code) << refused.out << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("--bytes 963 is above the link's largest payload 962"))
        << refused.err;
    EXPECT_EQ(std::string::npos, refused.out.find("echoes")) << "nothing was echoed: " << refused.out;

    const auto largest = echo("962", "largest");
    EXPECT_EQ(0, largest.code) << largest.out << largest.err;
    EXPECT_NE(std::string::npos, largest.out.find("echoes 5\n")) << largest.out;
    EXPECT_NE(std::string::npos, largest.out.find("errors 0\n")) << largest.out;
}

}  // namespace
