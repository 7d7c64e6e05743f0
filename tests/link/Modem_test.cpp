// The modem dialogue in virtual time, on the fake device with a scripted
// modem: what goes on the line and when, how long each reply phase lasts,
// the dial text rules, the modem file's defaults and profile rules, and the
// exact lines of "Modem.log".
#include "ComInternal.h"
#include "Modem.h"
#include "SerialFake.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class VirtualClock final : public ModemClock {
public:
    std::atomic<u32> now{0};
    void sleepMs(u32 ms) override { now.fetch_add(ms); }
};

struct Sent {
    u32 atMs;
    std::string text;
};

// The fake COM1 with a modem that answers by a table: each command (as
// written) -> reply and its delay in virtual ms.
struct ModemRig {
    nxtest::ScopedNxEnv env{"modem"};
    Win::FakeSerial fake;
    Win::FakeSerialLine& line = fake.line("COM1");
    VirtualClock clock;
    std::vector<Sent> sent;
    std::vector<std::pair<std::string, std::pair<std::string, u32>>> script;
    std::unique_ptr<Win::SerialPort> port;

    explicit ModemRig(const std::string& comIni, const std::string& modemIni, bool writeFile = true) {
        env.writeIni("[COM]\nMODEMFILE=C:\\MODEM.INI\n" + comIni);
        if (writeFile) std::ofstream(env.root() + "/MODEM.INI") << modemIni;
        modemResetState();
        modemSetClock(&clock);
        line.clock = [this] { return clock.now.load(); };
        line.onWrite = [this](const std::string& s) {
            sent.push_back({clock.now.load(), s});
            for (auto& [cmd, reply] : script)
                if (cmd == s) line.putRx(reply.first, clock.now.load() + reply.second);
        };
        EXPECT_EQ(Win::nsAttach(), 0u);
        port = Win::openSerialPort("COM1");
        EXPECT_NE(port, nullptr);
    }
    ~ModemRig() {
        modemSetClock(nullptr);
        modemResetState();
        port.reset();
        Win::nsDetach();
    }
    std::string log() { return nxtest::slurp(env.root() + "/Modem.log"); }
};

const char kFile[] = "[GEN]\nINITCMD=ATZ\nTYPE=P\nNUMBER=123\nCONN_TMO=120000\nLOGDIR=C:\\\n";

TEST(Modem, DialSendsInitThenDialAfterTheFirstPhase) {
    ModemRig r("MODEM=1\n", kFile);
    r.script = {{"ATZ\r\n", {"\r\nOK\r\n", 300}}, {"ATDP123\r\n", {"\r\nCONNECT 9600\r\n", 20000}}};
    ASSERT_EQ(ModemConnect(r.port.get()), 0u);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[0].text, "ATZ\r\n");
    EXPECT_EQ(r.sent[0].atMs, 0u);
    EXPECT_EQ(r.sent[1].text, "ATDP123\r\n");
    EXPECT_EQ(r.sent[1].atMs, 3100u);  // the init phase lasts 3,100 ms with or without "OK"
    // CONNECT arrives 20 s after the dial; the phase ends 3 s after that round.
    EXPECT_EQ(r.clock.now.load(), 3100u + 20000u + 3000u);
    // Event mask: any character during the dialogue, then the end byte again.
    EXPECT_EQ(r.line.maskHistory, (std::vector<u32>{Win::kEvRxChar, Win::kEvRxFlag}));
    EXPECT_EQ(r.log(), "Opening connection commands:\r\n[send]ATZ\r\n[receive]\r\nOK\r\n"
                       "\r\n[send]ATDP123\r\n[receive]\r\nCONNECT 9600\r\n");
}

TEST(Modem, NoConnectWaitsTheWholeConnectionTimeOut) {
    ModemRig r("MODEM=1\n", "[GEN]\nNUMBER=5\nCONN_TMO=10000\n");
    ASSERT_EQ(ModemConnect(r.port.get()), 0u);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[0].text, "\r\n");
    EXPECT_EQ(r.sent[1].text, "ATDT5\r\n");
    EXPECT_EQ(r.clock.now.load(), 3100u + 10100u);
}

TEST(Modem, HangUpEscapesAndAppendsToTheLog) {
    ModemRig r("MODEM=1\n", std::string(kFile) + "ESC_WAIT=1000\n");
    r.script = {{"ATDP123\r\n", {"CONNECT\r\n", 1000}}, {"+++", {"OK\r\n", 1200}}, {"ATH0\r\n", {"OK\r\n", 100}}};
    ASSERT_EQ(ModemConnect(r.port.get()), 0u);
    r.sent.clear();
    const u32 t0 = r.clock.now.load();
    ASSERT_EQ(ModemSconnect(), 0u);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[0].text, "+++");
    EXPECT_EQ(r.sent[0].atMs - t0, 1000u);  // ESC_WAIT of silence first
    EXPECT_EQ(r.sent[1].text, "ATH0\r\n");
    EXPECT_EQ(r.sent[1].atMs - t0, 1000u + 3100u);
    EXPECT_EQ(r.clock.now.load() - t0, 1000u + 3100u + 3100u);
    EXPECT_EQ(r.log(), "Opening connection commands:\r\n[send]ATZ\r\n[receive]"
                       "\r\n[send]ATDP123\r\n[receive]CONNECT\r\n"
                       "\r\n\r\nClosing connection commands:\r\n[send]+++[receive]OK\r\n"
                       "\r\n[send]ATH0\r\n[receive]OK\r\n");
    // Hung up: a second hang-up does nothing.
    r.sent.clear();
    EXPECT_EQ(ModemSconnect(), 0u);
    EXPECT_TRUE(r.sent.empty());
}

TEST(Modem, LongReplyEndsThePhaseAt150Characters) {
    ModemRig r("MODEM=1\n", "[GEN]\nINITCMD=ATI\n");
    r.script = {{"ATI\r\n", {std::string(200, 'x'), 0}}};
    ASSERT_EQ(ModemConnect(r.port.get()), 0u);
    // No number: no dial; the init phase took one round, the dial phase the
    // whole default time-out.
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.clock.now.load(), 100u + 120100u);
}

TEST(Modem, SettingsOtherThanOneDoNotDial) {
    {
        ModemRig r("MODEM=2\n", "[GEN]\nCONN_TMO=7000\nNUMBER=1\n");
        EXPECT_EQ(ModemConnect(r.port.get()), 0u);
        EXPECT_TRUE(r.sent.empty());
        EXPECT_EQ(ModemConnTimeout(), 7000u);
        EXPECT_EQ(ModemSconnect(), 0u);
        EXPECT_TRUE(r.line.maskHistory.empty());
    }
    {
        ModemRig r("", "[GEN]\nCONN_TMO=7000\n");
        EXPECT_EQ(ModemConnTimeout(), 0u);
    }
    {
        ModemRig r("MODEM=1\n", "", false);  // no modem file: the defaults
        EXPECT_EQ(ModemConnTimeout(), 120000u);
    }
}

TEST(Modem, EventMaskFailureGives4211) {
    ModemRig r("MODEM=1\n", kFile);
    r.line.failEventMask = true;
    EXPECT_EQ(ModemConnect(r.port.get()), 4211u);
    EXPECT_TRUE(r.sent.empty());
}

TEST(Modem, DialTextRules) {
    struct Case {
        const char* type;
        const char* number;
        const char* text;
    };
    const Case cases[] = {
        {"T", "123", "ATDT123"},
        {"P", "123", "ATDP123"},
        {"TX", "12", "ATDT12"},  // only the first character of TYPE
        {"", "12", "ATD12"},     // an empty TYPE adds nothing
    };
    for (const Case& c : cases) EXPECT_EQ(modemDialText(c.type, c.number), c.text) << c.type;
}

TEST(Modem, EmptyTypeStillDials) {
    ModemRig r("MODEM=1\n", "[GEN]\nTYPE=\nNUMBER=12\nCONN_TMO=0\n");
    ASSERT_EQ(ModemConnect(r.port.get()), 0u);
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[1].text, "ATD12\r\n");
}

TEST(Modem, ModemFileProfileRules) {
    nxtest::ScopedNxEnv env("modemf");
    const std::string path = env.root() + "/m.ini";
    std::ofstream(path) << "; comment\n[gen]\nnumber = \"0044 123\"\nINITCMD=" << std::string(300, 'A')
                        << "\nCONN_TMO=45s\nESC_WAIT=x\nNUMBER=999\n[OTHER]\nTYPE=P\n";
    const ModemFile f = readModemFile(path);
    EXPECT_EQ(f.number, "0044 123");          // quotes removed, first key counts
    EXPECT_EQ(f.initCmd, std::string(127, 'A'));  // texts cut at 127
    EXPECT_EQ(f.type, "T");                   // from another section: the default
    EXPECT_EQ(f.connTmoMs, 45u);              // leading digits
    EXPECT_EQ(f.escWaitMs, 0u);               // no digits
    const ModemFile d = readModemFile(env.root() + "/missing.ini");
    EXPECT_EQ(d.connTmoMs, 120000u);
    EXPECT_EQ(d.escWaitMs, 1000u);
    EXPECT_TRUE(d.initCmd.empty() && d.number.empty() && d.logDir.empty());
}

}  // namespace
