// The modem dialogue end to end (slow: each reply phase lasts at least 3.1 s):
// the channel server dials the modem stand-in on $NX_ROOT/dev/COM1, which
// relays to the CN stand-in once connected; echoes run over it; at the end the
// server escapes and hangs up, and "Modem.log" holds both dialogues.
#include "SerialLinkHarness.h"

#include <fstream>
#include <gtest/gtest.h>

namespace {

TEST(ModemLink, DialEchoAndHangUp) {
    nxtest::ScopedNxEnv env("sermdm");
    sert::ChainGuard guard{env};
    {
        sert::SerialLink link(env);
        std::ofstream(env.root() + "/MODEM.INI")
            << "[GEN]\nINITCMD=ATZ\nTYPE=T\nNUMBER=123\nCONN_TMO=10000\nESC_WAIT=1000\nLOGDIR=C:\\\n";
        env.writeIni("[COM]\nMODEM=1\nMODEMFILE=C:\\MODEM.INI\n");
        ASSERT_TRUE(link.startCn(link.cnRoot + "/line"));
        ASSERT_TRUE(link.startModem(1, 1000));
        auto p = link.probe({"echo", "--type", "4", "--count", "100", "--bytes", "100"}, "echo");
        ASSERT_EQ(p->wait(120000), 0) << p->output();
        EXPECT_EQ(p->value("echoes"), 100);
        link.waitServersGone();
        const std::string log = nxtest::slurp(env.root() + "/Modem.log");
        EXPECT_EQ(log.rfind("Opening connection commands:\r\n[send]ATZ\r\n[receive]", 0), 0u) << log;
        EXPECT_NE(log.find("\r\n[send]ATDT123\r\n[receive]"), std::string::npos) << log;
        EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
        EXPECT_NE(log.find("\r\n\r\nClosing connection commands:\r\n[send]+++[receive]"), std::string::npos) << log;
        EXPECT_NE(log.find("\r\n[send]ATH0\r\n[receive]"), std::string::npos) << log;
        const std::string m = link.modem->output();
        for (const char* event : {"cmd ATZ", "cmd ATDT123", "connect", "escape", "cmd ATH0", "hangup"})
            EXPECT_NE(m.find(event), std::string::npos) << event << "\n" << m;
        EXPECT_LT(m.find("connect"), m.find("escape"));
    }
}

}  // namespace
