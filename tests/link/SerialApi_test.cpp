// The serial-port API on pseudo-terminals linked at $NX_ROOT/dev/COMn: line
// settings as the far end sees them, bytes both ways, time-outs, bad port
// numbers, a second open, a port that appears later, and a port held by a
// serial transport.
#include "ComInternal.h"
#include "DevSerial_common.h"
#include "Serial.h"
#include "SerialFake.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>

namespace {

struct ApiRig {
    nxtest::ScopedNxEnv env{"serapi"};
    ApiRig() { EXPECT_EQ(Win::nsAttach(), 0u); }
    ~ApiRig() {
        for (int p = 1; p <= 4; ++p) CloseCOM(p);
        Win::nsDetach();
    }
    std::unique_ptr<Win::PtyLine> line(int n) {
        u32 e = 0;
        auto l = Win::PtyLine::create(env.root() + "/dev/COM" + std::to_string(n), &e);
        EXPECT_NE(l, nullptr) << e;
        return l;
    }
};

// A pseudo-terminal keeps the rate, stop bits and flow control; the kernel
// forces 8 data bits and no parity on it, so those are checked on the fake.
TEST(SerialApi, SettingsReachTheLineAndASecondInitKeepsThem) {
    ApiRig r;
    auto line = r.line(2);
    ASSERT_EQ(InitCOM(2, 9600, 7, 2, 2), 0);
    Win::SerialSettings s;
    ASSERT_TRUE(line->slaveSettings(&s));
    EXPECT_EQ(s.baudRate, 9600u);
    EXPECT_EQ(s.stopBits, 2);
    EXPECT_FALSE(s.ctsFlow);
    EXPECT_FALSE(s.xonXoff);
    EXPECT_EQ(InitCOM(2, 19200, 8, 0, 0), 0);
    ASSERT_TRUE(line->slaveSettings(&s));
    EXPECT_EQ(s.baudRate, 9600u);
    EXPECT_EQ(CloseCOM(2), 0);
    // Closed and opened again: the new settings apply.
    ASSERT_EQ(InitExtCOM(2, 57600, 8, 0, 1, 4096, 4096, 4), 0);
    ASSERT_TRUE(line->slaveSettings(&s));
    EXPECT_EQ(s.baudRate, 57600u);
    EXPECT_EQ(s.stopBits, 0);
    EXPECT_TRUE(s.ctsFlow);
}

TEST(SerialApi, EveryArgumentReachesThePort) {
    ApiRig r;
    Win::FakeSerial fake;
    Win::FakeSerialLine& l = fake.line("COM1");
    struct Case {
        u32 baud;
        u16 bits, stop, parity;
        u32 in, out, options;
    };
    const Case cases[] = {{9600, 7, 2, 2, 100, 200, 0},    {300, 5, 1, 3, 10240, 10240, 4},
                          {115200, 8, 0, 4, 64, 64, 8},    {2400, 6, 0, 1, 1, 1, 16 | 32},
                          {19200, 8, 0, 0, 512, 512, 0xFFFFFFC3u}};
    for (const Case& c : cases) {
        ASSERT_EQ(InitExtCOM(1, c.baud, c.bits, c.stop, c.parity, c.in, c.out, c.options), 0);
        EXPECT_EQ(l.settings.baudRate, c.baud);
        EXPECT_EQ(l.settings.dataBits, c.bits);
        EXPECT_EQ(l.settings.stopBits, c.stop);
        EXPECT_EQ(l.settings.parity, c.parity);
        EXPECT_EQ(l.settings.ctsFlow, (c.options & 4) != 0);
        EXPECT_EQ(l.settings.dsrFlow, (c.options & 8) != 0);
        EXPECT_EQ(l.settings.dtr, (c.options & 16) != 0);
        EXPECT_EQ(l.settings.rts, (c.options & 32) != 0);
        EXPECT_FALSE(l.settings.xonXoff || l.settings.parityCheck);
        EXPECT_EQ(l.inQueue, c.in);
        EXPECT_EQ(l.outQueue, c.out);
        EXPECT_TRUE(l.dtrRaised);  // raised once the settings are taken
        EXPECT_EQ(l.eventMask, Win::kEvRxChar);
        EXPECT_EQ(CloseCOM(1), 0);
        EXPECT_EQ(l.eventMask, 0u);
        l.dtrRaised = false;
    }
    l.refuseSettings = true;
    ASSERT_EQ(InitCOM(1, 9600, 8, 0, 0), 0);
    EXPECT_FALSE(l.dtrRaised);  // refused: open, DTR not raised
    EXPECT_EQ(l.opens, 6u);
    EXPECT_EQ(CloseCOM(1), 0);  // before the fake device goes
}

TEST(SerialApi, OptionsAndRefusedSettings) {
    ApiRig r;
    auto line = r.line(1);
    // DTR and RTS on, no flow control.
    ASSERT_EQ(InitExtCOM(1, 4800, 8, 0, 4, 10240, 10240, 48), 0);
    Win::SerialSettings s;
    ASSERT_TRUE(line->slaveSettings(&s));
    EXPECT_EQ(s.baudRate, 4800u);
    EXPECT_FALSE(s.ctsFlow);
    CloseCOM(1);
    // A rate the line refuses: open all the same, with the former settings.
    ASSERT_EQ(InitCOM(1, 12345, 8, 0, 0), 0);
    ASSERT_TRUE(line->slaveSettings(&s));
    EXPECT_EQ(s.baudRate, 4800u);
    CloseCOM(1);
    ASSERT_EQ(InitCOM(1, 9600, 9, 0, 0), 0);  // nine data bits: refused likewise
    ASSERT_TRUE(line->slaveSettings(&s));
    EXPECT_EQ(s.baudRate, 4800u);
}

TEST(SerialApi, BytesBothWays) {
    ApiRig r;
    auto line = r.line(3);
    auto far = line->masterPort();
    ASSERT_EQ(InitCOM(3, 115200, 8, 0, 0), 0);
    TransmitChar(3, 0x1F5);  // the low byte only
    TransmitChar(3, 'a');
    u8 got[4] = {};
    i32 n = 0;
    for (u32 t0 = Win::tickCount(); n < 2 && Win::tickCount() - t0 < 5000;) {
        const i32 k = far->read(got + n, 2 - n);
        if (k > 0) n += k;
        else Win::sleepMs(1);
    }
    ASSERT_EQ(n, 2);
    EXPECT_EQ(got[0], 0xF5);
    EXPECT_EQ(got[1], 'a');
    u32 w = 0;
    const u8 out[] = {0x00, 0xFF, 0x41};
    ASSERT_EQ(far->write(out, 3, 1000, &w), Win::SerialWrite::kDone);
    EXPECT_EQ(ReceiveChar(3, 2000), 0x00);
    EXPECT_EQ(ReceiveChar(3, 2000), 0xFF);
    EXPECT_EQ(ReceiveChar(3, -1), 0x41);
    EXPECT_EQ(NoSuspendReceiveChar(3), -1);
    // A purge drops what waits.
    ASSERT_EQ(far->write(out, 3, 1000, &w), Win::SerialWrite::kDone);
    Win::sleepMs(20);
    EXPECT_EQ(ResetCOM(3), 0);
    EXPECT_EQ(ReceiveChar(3, 50), -1);
}

TEST(SerialApi, SilentLineTimesOut) {
    ApiRig r;
    auto line = r.line(4);
    ASSERT_EQ(InitCOM(4, 9600, 8, 0, 0), 0);
    const u32 t0 = Win::tickCount();
    EXPECT_EQ(ReceiveChar(4, 200), -1);
    const u32 spent = Win::tickCount() - t0;
    EXPECT_GE(spent, 195u);
    EXPECT_LT(spent, 5000u);
}

TEST(SerialApi, BadPortsAndClosedPorts) {
    ApiRig r;
    for (int p : {0, 5, -1, 100}) {  // NOLINT
        EXPECT_EQ(InitCOM(p, 9600, 8, 0, 0), -1) << p;
        EXPECT_EQ(CloseCOM(p), -1);
        EXPECT_EQ(ResetCOM(p), -1);
        EXPECT_EQ(ReceiveChar(p, 0), -1);
        TransmitChar(p, 1);
    }
    EXPECT_EQ(ResetCOM(2), 0);  // closed: nothing to purge
    EXPECT_EQ(ReceiveChar(2, 0), -1);
    EXPECT_EQ(CloseCOM(2), 0);
}

TEST(SerialApi, MissingPortFailsAndALaterInitTriesAgain) {
    ApiRig r;
    const std::string link = r.env.root() + "/dev/COM2";
    ::mkdir((r.env.root() + "/dev").c_str(), 0755);
    ASSERT_EQ(::symlink("/nonexistent/tty", link.c_str()), 0);
    EXPECT_EQ(InitCOM(2, 9600, 8, 0, 0), -1);
    EXPECT_EQ(ReceiveChar(2, 0), -1);  // still closed
    auto line = r.line(2);             // the port appears
    EXPECT_EQ(InitCOM(2, 9600, 8, 0, 0), 0);
}

TEST(SerialApi, PortHeldByTheTransportGivesMinusOne) {
    ApiRig r;
    auto line = r.line(3);
    SerialTransport t;
    t.config.fixedPort = 3;
    t.config.useModem = false;
    t.config.claimShared = false;
    t.config.readSettings = false;
    Driver d = makeSerialDriver(&t, "COM3");
    ASSERT_EQ(t.init(), 0u);
    ASSERT_EQ(t.open(&d), 0u);
    EXPECT_EQ(InitCOM(3, 9600, 8, 0, 0), -1);
    t.close(&d);
    EXPECT_EQ(InitCOM(3, 9600, 8, 0, 0), 0);
    // And the other way round: the API holds it, the transport cannot open.
    EXPECT_EQ(t.open(&d), 4211u);
}

// A close clears the mask to end the receiver's wait; a receiver that only
// reaches its wait after that must not wait for ever: a wait on an empty mask
// ends at once, on the pseudo-terminal's port and on the fake alike.
TEST(SerialApi, AWaitBegunAfterTheMaskWasClearedEndsAtOnce) {
    ApiRig r;
    auto line = r.line(2);
    Win::FakeSerial fake;  // COM ports are the fake's from here on (a path is not)
    fake.line("COM1");
    std::unique_ptr<Win::SerialPort> ports[] = {Win::openSerialPath(line->linkPath()),
                                                Win::openSerialPort("COM1")};
    for (auto& port : ports) {
        ASSERT_NE(port, nullptr);
        ASSERT_TRUE(port->setEventMask(Win::kEvRxFlag));
        ASSERT_TRUE(port->setEventMask(0));
        std::atomic<bool> ended{false};
        std::thread waiter([&] {
            EXPECT_EQ(port->waitEvent(Win::kInfinite), 0u);
            ended.store(true);
        });
        const u32 t0 = Win::tickCount();
        while (!ended.load() && Win::tickCount() - t0 < 5000) Win::sleepMs(1);
        EXPECT_TRUE(ended.load());
        if (!ended.load()) port->setEventMask(Win::kEvRxFlag);  // frees the waiter
        waiter.join();
    }
}

}  // namespace
