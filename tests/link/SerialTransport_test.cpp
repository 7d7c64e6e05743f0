// The serial transport over the fake device: line settings at open, frames
// received and queued, the write stall (4215, NumLock hook, reopen), the stall
// limit at slow rates, the semaphore kept across a close, and the library's
// three records: one port per system (hComDevice) and COM/PORT choosing the
// configured port's device.
#include "ComInternal.h"
#include "DevSerial_common.h"
#include "SerialFake.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <string>
#include <vector>

namespace {

// The receive side's record, filled by deliver and read by the test thread. The mutex guards last,
// while frames is atomic so waitFor can poll it without the lock.
struct Received {
    SerialTransport* t = nullptr;
    std::atomic<u32> frames{0};
    std::vector<u8> last;
    std::mutex m;
};

// The frame as the transport hands it over; DevRead gives the same bytes.
void deliver(void* o, const u8* frame, u32 n) {
    auto* r = static_cast<Received*>(o);
    TS_FRAME f;
    u32 back = 0;
    // Reads the frame back through the transport while still inside the hook, and both the size
    // and the bytes must match what the hook was given.
    r->t->read(&f, &back);
    EXPECT_EQ(back, n);
    EXPECT_EQ(std::memcmp(f.Bytes, frame, n), 0);
    std::lock_guard<std::mutex> g(r->m);
    r->last.assign(frame, frame + n);
    // Raised only after last is stored, so a test that sees the count has the matching bytes to
    // read under the mutex.
    r->frames.fetch_add(1);
}

// Shared by the whole test process, so a test that checks the count has to zero it first.
std::atomic<u32> gToggles{0};
void countToggle() { gToggles.fetch_add(1); }

// Polls once a millisecond and returns true when the count is at least want, so a caller that
// needs an exact count must check it again. The unsigned tick difference stays right when the tick
// counter wraps.
bool waitFor(const std::atomic<u32>& c, u32 want, u32 ms = 10000) {
    const u32 t0 = Win::tickCount();
    while (c.load() < want) {
        if (Win::tickCount() - t0 > ms) return false;
        Win::sleepMs(1);
    }
    return true;
}

// A standalone transport on the fake COM1 (no shared area, no modem).
struct Rig {
    // Declared first because line is a reference into it, and so that it is destroyed after the
    // transport that uses it.
    Win::FakeSerial fake;
    Win::FakeSerialLine& line = fake.line("COM1");
    SerialTransport t;
    Received rx;
    Driver d{};
    Rig() {
        rx.t = &t;
        t.config.fixedPort = 1;
        t.config.readSettings = false;
        t.config.useModem = false;
        t.config.claimShared = false;
        t.config.numLockPauseMs = 1;
        // Counts the toggles in place of pressing the key; the 1 ms pause keeps the stall test
        // short.
        t.config.toggleNumLock = countToggle;
        t.hooks.owner = &rx;
        t.hooks.deliver = deliver;
        d = makeSerialDriver(&t, "COM1");
    }
    // Closes before any member is destroyed. This matters because rx, which the deliver hook
    // writes to, is declared after t and would go first.
    ~Rig() { t.close(&d); }
};

// The size word overwrites bytes 2 and 3 after the fill, so bytes 0 and 1 keep the fill value.
// Size must therefore be at least 4.
TS_FRAME dataFrame(u32 size, u8 fill) {
    TS_FRAME f{};
    std::memset(f.Bytes, fill, size);
    frameSetWord(f.Bytes, size, 3, fk_data);
    return f;
}

TEST(SerialTransport, OpenSetsTheLineAndQueuesFramesFromIt) {
    Rig r;
    ASSERT_EQ(r.t.init(), 0u);
    ASSERT_EQ(r.t.open(&r.d), 0u);
    EXPECT_EQ(r.line.opens, 1u);
    EXPECT_EQ(r.line.settings.baudRate, 115200u);
    EXPECT_EQ(r.line.settings.dataBits, 8);
    EXPECT_EQ(r.line.settings.parity, 0);
    EXPECT_EQ(r.line.settings.stopBits, 0);
    EXPECT_FALSE(r.line.settings.ctsFlow || r.line.settings.dsrFlow || r.line.settings.xonXoff);
    EXPECT_FALSE(r.line.settings.dtr || r.line.settings.rts);
    // 0xF2 is the end byte of the framing. The encoder escapes it inside a frame, so on the line
    // it marks only the end of one.
    EXPECT_EQ(r.line.settings.eventChar, 0xF2);
    EXPECT_EQ(r.line.inQueue, 10240u);
    EXPECT_EQ(r.line.outQueue, 10240u);
    EXPECT_NE(r.d.DevInfo, 0xFFFFFFFFu);
    // Two frames, one with control bytes, in one burst; then a short one.
    TS_FRAME a = dataFrame(20, 0xF1), b = dataFrame(6, 0x42), c = dataFrame(5, 0x42);
    u8 line[3 * serialframe::maxEncoded(20)];
    u32 n = serialframe::encode(a.Bytes, 20, line);
    n += serialframe::encode(b.Bytes, 6, line + n);
    n += serialframe::encode(c.Bytes, 5, line + n);
    // The receiver's purge at start has run before the bytes arrive.
    for (u32 t0 = Win::tickCount(); Win::tickCount() - t0 < 10000;) {
        {
            std::lock_guard<std::mutex> g(r.line.m);
            if (r.line.purges > 0) break;
        }
        Win::sleepMs(1);
    }
    r.line.putRx(line, n);
    ASSERT_TRUE(waitFor(r.rx.frames, 2));
    // waitFor is content with two or more; the pause gives a wrongly accepted third frame time to
    // show up.
    Win::sleepMs(50);
    EXPECT_EQ(r.rx.frames.load(), 2u);
    EXPECT_EQ(r.t.counters.framesDropped.load(), 0u);  // counted when the receiver ends
    {
        std::lock_guard<std::mutex> g(r.rx.m);
        EXPECT_EQ(r.rx.last, std::vector<u8>(b.Bytes, b.Bytes + 6));
    }
    r.t.close(&r.d);
    EXPECT_EQ(r.t.counters.framesDropped.load(), 1u);
    EXPECT_EQ(r.d.DevInfo, 0xFFFFFFFFu);
    EXPECT_EQ(r.line.closes, 1u);
}

TEST(SerialTransport, WriteSendsTheEncodedFrame) {
    Rig r;
    ASSERT_EQ(r.t.init(), 0u);
    ASSERT_EQ(r.t.open(&r.d), 0u);
    TS_FRAME f = dataFrame(10, 0xF0);
    u32 n = 0;
    ASSERT_EQ(r.t.write(&r.d, &f, &n), 0u);
    u8 want[serialframe::maxEncoded(10)];
    const u32 k = serialframe::encode(f.Bytes, 10, want);
    // The count is in line bytes, not frame bytes: eight 0xF0 bytes doubled make 16, the size word
    // adds 2 and the start and end bytes 2, so 20 for a frame of 10.
    EXPECT_EQ(n, k);
    EXPECT_EQ(r.line.written(), std::string(reinterpret_cast<char*>(want), k));
    EXPECT_EQ(r.line.lastWriteTimeoutMs, 4000u);
}

TEST(SerialTransport, StalledWriteGives4215TogglesNumLockAndReopens) {
    Rig r;
    gToggles.store(0);
    ASSERT_EQ(r.t.init(), 0u);
    ASSERT_EQ(r.t.open(&r.d), 0u);
    // Only one write stalls, so the second write below can succeed on the reopened port.
    r.line.stallCount = 1;
    TS_FRAME f = dataFrame(30, 0x10);
    // A non-zero start value shows that the failed write itself stores 0.
    u32 n = 77;
    EXPECT_EQ(r.t.write(&r.d, &f, &n), 4215u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(gToggles.load(), 4u);
    EXPECT_EQ(r.line.opens, 2u);
    EXPECT_EQ(r.line.closes, 1u);
    EXPECT_TRUE(r.t.isOpen());
    EXPECT_TRUE(r.t.receiverRunning());
    EXPECT_EQ(r.t.counters.stalls.load(), 1u);
    // The port works again.
    EXPECT_EQ(r.t.write(&r.d, &f, &n), 0u);
    // Nothing in this frame needs escaping, so 30 bytes become 32 with the start and end bytes.
    EXPECT_GT(n, 30u);
}

TEST(SerialTransport, WriteOnAClosedTransportGives4215WithoutReopen) {
    Rig r;
    ASSERT_EQ(r.t.init(), 0u);
    TS_FRAME f = dataFrame(8, 0x10);
    u32 n = 0;
    EXPECT_EQ(r.t.write(&r.d, &f, &n), 4215u);
    EXPECT_EQ(r.line.opens, 0u);
}

TEST(SerialTransport, StallLimitCoversOneFrameOnASlowLine) {
    // The expected limits fit the line time rounded up to a whole millisecond plus half of that,
    // with a floor of 4000. At 1200 baud 4467 + 2233 = 6700; at 2400 baud 2234 + 1117 = 3351, so
    // the floor applies.
    struct Case {
        u32 baud, bytes, limitMs;
    };
    // 536 line bytes of 10 bits: 46.5 ms at 115,200, 4,467 ms at 1,200.
    const Case cases[] = {{115200, 536, 4000}, {9600, 536, 4000}, {2400, 536, 4000},
                          {1200, 536, 6700},   {600, 536, 13401}, {110, 536, 73092}};
    for (const Case& c : cases) EXPECT_EQ(serialStallLimitMs(c.baud, c.bytes), c.limitMs) << c.baud;
    // The limit is always above the line time of the frame.
    for (u32 baud : {110u, 300u, 600u, 1200u})
        EXPECT_GT(serialStallLimitMs(baud, 536), 536u * 10u * 1000u / baud);
}

TEST(SerialTransport, SlowLineWriteGetsTheLongerLimit) {
    Rig r;
    r.t.config.baudRate = 1200;
    ASSERT_EQ(r.t.init(), 0u);
    ASSERT_EQ(r.t.open(&r.d), 0u);
    // The 265 fill bytes double to 530; the two size word bytes stay single, and the start and end
    // bytes bring the total to 534.
    TS_FRAME f = dataFrame(267, 0xF1);  // every byte escaped: 534 bytes on the line
    u32 n = 0;
    ASSERT_EQ(r.t.write(&r.d, &f, &n), 0u);
    EXPECT_EQ(n, 534u);
    // The limit follows the encoded length, not the frame size: 534 bytes take 4450 ms at 1200
    // baud, which gives 6675 ms.
    EXPECT_EQ(r.line.lastWriteTimeoutMs, serialStallLimitMs(1200, n));
    EXPECT_GT(r.line.lastWriteTimeoutMs, 4000u);
}

TEST(SerialTransport, CloseKeepsTheSemaphoreAndWakesTheServer) {
    Rig r;
    ASSERT_EQ(r.t.init(), 0u);
    Win::Handle sem = r.t.semaphore();
    ASSERT_NE(sem, nullptr);
    ASSERT_EQ(r.t.open(&r.d), 0u);
    // A server thread waiting in DevCtrl is woken by the close.
    std::atomic<i32> check{-1};
    // Ten seconds is far longer than the test needs, so a result of 0 means a wake-up. Without
    // one, ctrl would run out and give 1, failing the test instead of hanging it.
    r.t.hooks.lowestTimeout = [](void*) { return 10000u; };
    std::thread server([&] {
        i32 c = -1;
        r.t.ctrl(&c);
        check.store(c);
    });
    Win::sleepMs(30);
    EXPECT_EQ(r.t.close(&r.d), 0u);
    server.join();
    EXPECT_EQ(check.load(), 0);
    // The semaphore lives on: a client's resume and a later wait still work.
    EXPECT_EQ(r.t.semaphore(), sem);
    // The resume comes before anyone waits, so the semaphore has to hold the signal. The first
    // ctrl below uses it up and gives 0; the second finds none and, with a zero time-out, gives 1.
    EXPECT_NE(r.t.resume(), 0u);
    r.t.hooks.lowestTimeout = [](void*) { return 0u; };
    i32 c = -1;
    r.t.ctrl(&c);
    EXPECT_EQ(c, 0);
    r.t.ctrl(&c);
    EXPECT_EQ(c, 1);  // nothing left: the wait runs out
}

TEST(SerialTransport, MissingPortGives4211) {
    Rig r;
    r.line.refuseOpen = true;
    // Init succeeds even though the port refuses to open, because the device is first touched by
    // open.
    ASSERT_EQ(r.t.init(), 0u);
    EXPECT_EQ(r.t.open(&r.d), 4211u);
    EXPECT_FALSE(r.t.isOpen());
}

// ---- the library's records ------------------------------------------------------------

struct Attached {
    bool ok = false;
    Attached() { ok = NxProcessAttach(); }
    ~Attached() { NxProcessDetach(); }
};

// Called after the attach and before DevInit. Port and baud rate are left alone, so they still
// come from the library's own settings.
void quiet(SerialTransport& t) {
    t.config.useModem = false;
    t.config.numLockPauseMs = 1;
}

TEST(SerialRecords, ASecondOpenWhileAPortIsHeldDoesNothing) {
    nxtest::ScopedNxEnv env("sercl");
    Win::FakeSerial fake;
    Win::FakeSerialLine& com1 = fake.line("COM1");
    Win::FakeSerialLine& com2 = fake.line("COM2");
    {
        Attached a;
        ASSERT_TRUE(a.ok);
        // The argument is the channel type, as in pDriversCList: 4 is COM1, 5 is COM2 and 8 the
        // configured port.
        quiet(librarySerialTransport(4));
        quiet(librarySerialTransport(5));
        ASSERT_EQ(DriverCOM1.DevInit(&DriverCOM1), 0u);
        ASSERT_EQ(DriverCOM2.DevInit(&DriverCOM2), 0u);
        ASSERT_EQ(DriverCOM1.DevOpen(&DriverCOM1), 0u);
        EXPECT_NE(gProc.PRam->hComDevice, 0u);
        // The return value is 0 although nothing was opened; only the untouched open count and
        // DevInfo show that COM2 is still closed.
        EXPECT_EQ(DriverCOM2.DevOpen(&DriverCOM2), 0u);
        EXPECT_EQ(com2.opens, 0u);
        EXPECT_EQ(DriverCOM2.DevInfo, 0xFFFFFFFFu);
        EXPECT_EQ(DriverCOM1.DevOpen(&DriverCOM1), 0u);  // and again on the holder
        EXPECT_EQ(com1.opens, 1u);
        EXPECT_EQ(DriverCOM1.DevClose(&DriverCOM1), 0u);
        EXPECT_EQ(gProc.PRam->hComDevice, 0u);
        // Free again: COM2 opens now.
        EXPECT_EQ(DriverCOM2.DevOpen(&DriverCOM2), 0u);
        EXPECT_EQ(com2.opens, 1u);
        EXPECT_EQ(DriverCOM2.DevClose(&DriverCOM2), 0u);
    }
}

TEST(SerialRecords, PortSettingChoosesTheConfiguredDevice) {
    nxtest::ScopedNxEnv env("serport");
    env.writeIni("[COM]\nPORT=3\nBAUD=19200\n");
    Win::FakeSerial fake;
    Win::FakeSerialLine& com3 = fake.line("COM3");
    {
        Attached a;
        ASSERT_TRUE(a.ok);
        quiet(librarySerialTransport(8));
        // The name is a placeholder until the configured port is known; after init and open it
        // names the real device.
        EXPECT_STREQ(DriverSER.Name, "COMxxx");
        ASSERT_EQ(DriverSER.DevInit(&DriverSER), 0u);
        ASSERT_EQ(DriverSER.DevOpen(&DriverSER), 0u);
        EXPECT_STREQ(DriverSER.Name, "COM3");
        EXPECT_EQ(com3.opens, 1u);
        EXPECT_EQ(com3.settings.baudRate, 19200u);
        EXPECT_EQ(DriverSER.DevClose(&DriverSER), 0u);
    }
}

TEST(SerialRecords, TableEntriesAreTheSerialRecords) {
    for (u32 type : {4u, 5u, 8u}) {
        Driver* d = pDriversCList[type];
        EXPECT_NE(d->DevInit, nullptr) << type;
        EXPECT_EQ(d->DevTimeout, 780u);
        // The limit counts payload bytes; with them the whole frame is 267 bytes, the size used in
        // the slow line test.
        EXPECT_EQ(d->DevLimits, 256u);
        EXPECT_NE(d->DevReset, nullptr);
        EXPECT_NE(d->DevResume, nullptr);
        EXPECT_EQ(d->DevExcpt, nullptr);
        EXPECT_FALSE(driverIsPolled(type));
    }
    EXPECT_STREQ(DriverCOM1.Name, "COM1");
    EXPECT_STREQ(DriverCOM2.Name, "COM2");
}

}  // namespace
