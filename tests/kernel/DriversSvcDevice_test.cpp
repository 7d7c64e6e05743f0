// Device handles against a device served by a thread of the test (opens,
// refused opens, requests, wrong replies, two threads on one handle), the
// board link's transport slots over such a device (buffered frames, sizes on
// the wire, the version-1 frame of 6 bytes, refused sizes, close), and the
// text of the service record.
#include "DriversSvcFixture.h"

#include "DataLink.h"
#include "Files.h"
#include "NxErrors.h"

#include <filesystem>

// Drives device handles and the DriverDPXP transport against a FakeDevice whose handler decides,
// per request, what goes back over the socket. DeviceHandles sets up a private environment and
// attaches the namespace; BoardLinkSlots builds on it and adds a working directory and a close of
// the global transport. Handlers run apart from the test body, so what they record is shared
// through a mutex or atomics declared before the device. Transport tests must call DevInit before
// they poll, read or write, and the service record tests need no device at all.
extern Driver DriverDPXP;

namespace {

// The namespace is attached after the environment exists and detached before it goes, so nothing
// attached outlives the settings it was made under.
class DeviceHandles : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("dev");
        ASSERT_EQ(0u, Win::nsAttach());
    }
    void TearDown() override {
        Win::nsDetach();
        env_.reset();
    }
    // Tests that pass no path open the link NxCom, for reading and writing and in overlapped mode.
    // The result is null on failure, and the reason must then be taken from lastError before
    // another call replaces it.
    static Win::Handle open(const char* path = "\\\\.\\NxCom") {
        return Win::createDeviceFile(path, Win::kGenericRead | Win::kGenericWrite, 0, Win::kOpenExisting,
                                     Win::kFileFlagOverlapped);
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
};

// A device whose reads answer `frame` and whose writes answer their length.
svct::FakeDevice::Handler loopback(std::vector<u8>* lastWrite, std::mutex* m) {
    // The handler keeps raw pointers, so both the buffer and the mutex must outlive the device
    // that calls it.
    return [lastWrite, m](int fd, const DevWire::DevRequest& req, const std::vector<u8>& data) {
        if (req.major == DevWire::kMjWrite) {
            std::lock_guard<std::mutex> g(*m);
            *lastWrite = data;
            return svct::reply(fd, 0, req.length);
        }
        std::vector<u8> out;
        {
            std::lock_guard<std::mutex> g(*m);
            // The bytes are copied and not taken, so repeated reads answer the same write again.
            // The lock is dropped before the reply goes out.
            out = *lastWrite;
        }
        // The answer is cut to what the reader asked for: with 9 bytes kept, a read of 1006 gets 9
        // and a read of 4 gets 4.
        const u32 n = static_cast<u32>(std::min<size_t>(out.size(), req.length));
        return svct::reply(fd, 0, n, out.data(), n);
    };
}

TEST_F(DeviceHandles, NoHostServingTheLinkIsFileNotFound) {
    EXPECT_EQ(nullptr, open());
    EXPECT_EQ(Win::kErrorFileNotFound, Win::lastError());
    // A name too long for a link gives the same error as an absent one, so callers need only one
    // test for a missing device.
    EXPECT_EQ(nullptr, open("\\\\.\\ThisNameIsFarTooLongForAnyDeviceLinkThatADriverWouldEverCreateReally"));
    EXPECT_EQ(Win::kErrorFileNotFound, Win::lastError());
    // A path without the device prefix is refused as a bad parameter, which keeps it apart from a
    // device that is not there.
    EXPECT_EQ(nullptr, open("C:\\NxCom"));
    EXPECT_EQ(Win::kErrorInvalidParameter, Win::lastError());
}

TEST_F(DeviceHandles, RefusedCreateGivesTheStatusAsAWin32Error) {
    struct Case {
        u32 status, error;
    };
    // Several statuses may share one error: 0xC0000001 and 0xC0009999 both come out as 31, so the
    // original status cannot be recovered from lastError.
    for (const Case c : {Case{0xC0000022u, 5u}, Case{0xC0000001u, 31u}, Case{0xC0000034u, 2u},
                         Case{0xC0000120u, 995u}, Case{0xC0009999u, 31u}}) {
        // The device lives for one pass of the loop, so each status is answered by a fresh device
        // under the same link name. The handler has no part in this, since the refusal comes at
        // the open.
        svct::FakeDevice dev("NxCom", [](int, const DevWire::DevRequest&, const std::vector<u8>&) { return false; },
                             c.status);
        ASSERT_TRUE(dev.ok());
        EXPECT_EQ(nullptr, open()) << std::hex << c.status;
        EXPECT_EQ(c.error, Win::lastError()) << std::hex << c.status;
    }
}

TEST_F(DeviceHandles, ReadsAndWritesAreOneRequestEachAndTheLinkNameIgnoresCase) {
    // Declared before the device so that they are destroyed after it; the handler holds their
    // addresses for as long as the device lives.
    std::vector<u8> last;
    std::mutex m;
    svct::FakeDevice dev("nxcom", loopback(&last, &m));
    ASSERT_TRUE(dev.ok());
    Win::Handle h = open("\\\\.\\NXCOM");
    ASSERT_NE(nullptr, h) << Win::lastError();
    const u8 frame[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    u32 done = 0;
    Win::Overlapped ov{};
    ASSERT_TRUE(Win::writeDeviceFile(h, frame, sizeof frame, &done, &ov));
    EXPECT_EQ(9u, done);
    // The count is stored in the overlapped block as well as in done, and both are already filled
    // in when the call returns.
    EXPECT_EQ(9u, ov.InternalHigh);
    u8 in[1006] = {};
    ASSERT_TRUE(Win::readDeviceFile(h, in, sizeof in, &done, nullptr));
    EXPECT_EQ(9u, done);
    EXPECT_EQ(0, std::memcmp(in, frame, 9));
    // A buffer smaller than what the driver has: only what fits arrives.
    u8 small[4] = {};
    ASSERT_TRUE(Win::readDeviceFile(h, small, sizeof small, &done, nullptr));
    EXPECT_EQ(4u, done);
    EXPECT_EQ(0, std::memcmp(small, frame, 4));
    EXPECT_TRUE(Win::closeHandle(h));
    // The wait is needed because the device notices the end of the connection on its own side,
    // some time after closeHandle returns.
    EXPECT_TRUE(dev.waitCloses(1)) << "closing the handle ends the connection";
    // One open for a write and two reads shows that the requests shared a connection and none of
    // them reconnected.
    EXPECT_EQ(1u, dev.opens());
}

TEST_F(DeviceHandles, AFailedRequestGivesItsErrorAndNoBytes) {
    svct::FakeDevice dev("NxCom", [](int fd, const DevWire::DevRequest& req, const std::vector<u8>&) {
        // The handler returns the result of the send, so a refused request leaves the connection
        // up. Reads and writes get different statuses, which shows that each call reports the
        // error of its own reply.
        return svct::reply(fd, req.major == DevWire::kMjRead ? 0xC0000023u : 0xC0000001u, 0);
    });
    ASSERT_TRUE(dev.ok());
    Win::Handle h = open();
    ASSERT_NE(nullptr, h);
    u8 buf[16] = {};
    // The count starts at 77 so that a 0 afterwards proves the failed call wrote it. It is set
    // again before the write for the same reason.
    u32 done = 77;
    EXPECT_FALSE(Win::readDeviceFile(h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(0u, done);
    EXPECT_EQ(Win::kErrorInsufficientBuffer, Win::lastError());
    done = 77;
    EXPECT_FALSE(Win::writeDeviceFile(h, buf, sizeof buf, &done, nullptr));
    EXPECT_EQ(0u, done);
    EXPECT_EQ(Win::kErrorGenFailure, Win::lastError());
    // The connection is still good after a failed request.
    EXPECT_FALSE(Win::writeDeviceFile(h, buf, 3, &done, nullptr));
    EXPECT_EQ(Win::kErrorGenFailure, Win::lastError());
    Win::closeHandle(h);
}

// Replies that break the wire's rules end the connection for good.
TEST_F(DeviceHandles, AWrongReplyBreaksTheHandle) {
    enum Bad { kMagic, kMoreThanAsked, kDataOnWrite, kHangUp, kShortHeader };
    for (Bad bad : {kMagic, kMoreThanAsked, kDataOnWrite, kHangUp, kShortHeader}) {
        // The "&& false" in the cases below sends the bad reply first and then returns false,
        // which ends the connection from the device's side. The kind of damage is captured by
        // value, one per device.
        svct::FakeDevice dev("NxCom", [bad](int fd, const DevWire::DevRequest& req, const std::vector<u8>&) {
            static const u8 junk[64] = {};
            switch (bad) {
            case kMagic: return svct::reply(fd, 0, 0, nullptr, 0, 0x12345678u) && false;
            // The read asks for 8 bytes and the reply carries 16, so accepting it would write past
            // the length the caller gave.
            case kMoreThanAsked: return svct::reply(fd, 0, req.length + 8, junk, req.length + 8) && false;
            // The count is the right one for the write, and only the 4 bytes of data behind the
            // header are wrong. Left unread, they would be taken for the start of the next reply.
            case kDataOnWrite: return svct::reply(fd, 0, req.length, junk, 4) && false;
            case kHangUp: return false;
            // Five bytes are less than a reply header, so the client is left waiting for the rest
            // when the connection ends.
            case kShortHeader: return svct::writeAll(fd, junk, 5) && false;
            }
            return false;
        });
        ASSERT_TRUE(dev.ok());
        Win::Handle h = open();
        ASSERT_NE(nullptr, h);
        u8 buf[16] = {0x55};
        u32 done = 0;
        // Data behind a write's reply can only be tried with a write; the other kinds are tried
        // with a read.
        const bool isWrite = bad == kDataOnWrite;
        const bool ok = isWrite ? Win::writeDeviceFile(h, buf, 8, &done, nullptr)
                                : Win::readDeviceFile(h, buf, 8, &done, nullptr);
        EXPECT_FALSE(ok) << bad;
        EXPECT_EQ(Win::kErrorDeviceNotConnected, Win::lastError()) << bad;
        EXPECT_EQ(0u, done);
        // The difference is taken in unsigned arithmetic, so it stays right even if the tick
        // counter wraps between the two calls.
        const u32 t0 = Win::tickCount();
        EXPECT_FALSE(Win::readDeviceFile(h, buf, 8, &done, nullptr));
        EXPECT_EQ(Win::kErrorDeviceNotConnected, Win::lastError()) << bad;
        EXPECT_LT(Win::tickCount() - t0, 5000u) << "a broken handle fails at once";
        Win::closeHandle(h);
    }
}

// Two threads writing big requests on one handle: each request reaches the
// driver whole, never mixed with the other thread's bytes.
TEST_F(DeviceHandles, RequestsOfOneHandleAreSerialised) {
    // Counted on the device's side and read by the test, hence atomic. They stand before the
    // device because its handler refers to them.
    std::atomic<u32> mixed{0}, seen{0};
    svct::FakeDevice dev("NxCom", [&](int fd, const DevWire::DevRequest& req, const std::vector<u8>& data) {
        // A request cut short or run together with another shows up here as a wrong kind or size.
        // Returning false drops the connection, so the writers' later calls fail too and are
        // counted.
        if (req.major != DevWire::kMjWrite || data.size() != 40000) {
            mixed.fetch_add(1);
            return false;
        }
        // Each writer fills its block with its own number, 1 to 4, so a single byte from another
        // thread differs from the first one.
        for (u8 b : data)
            if (b != data[0]) {
                mixed.fetch_add(1);
                break;
            }
        seen.fetch_add(1);
        return svct::reply(fd, 0, req.length);
    });
    ASSERT_TRUE(dev.ok());
    Win::Handle h = open();
    ASSERT_NE(nullptr, h);
    std::atomic<u32> failures{0};
    std::vector<std::thread> threads;
    // Four writers with 50 requests each make the 200 that the device must have seen at the end.
    for (u8 t = 1; t <= 4; ++t) {
        threads.emplace_back([h, t, &failures] {
            std::vector<u8> data(40000, t);
            for (int i = 0; i < 50; ++i) {
                u32 done = 0;
                if (!Win::writeDeviceFile(h, data.data(), static_cast<u32>(data.size()), &done, nullptr) ||
                    done != data.size())
                    failures.fetch_add(1);
            }
        });
    }
    // The handle is shared by value among the writers, so it may be closed only after all of them
    // have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(0u, failures.load());
    EXPECT_EQ(0u, mixed.load());
    EXPECT_EQ(200u, seen.load());
    Win::closeHandle(h);
}

// ---- the board link's transport over a device ------------------------------------

class BoardLinkSlots : public DeviceHandles {
protected:
    // The base goes first because it creates the environment whose root is needed here. The
    // working directory moves there so that a driver file found by relative path is the one a test
    // put there, or none.
    void SetUp() override {
        DeviceHandles::SetUp();
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(env_->root());
    }
    // DriverDPXP is a global that outlasts the test, so it is closed here even when an assertion
    // left it open; closing it twice is allowed. The directory is restored before the environment
    // goes away.
    void TearDown() override {
        DriverDPXP.DevClose(&DriverDPXP);
        std::filesystem::current_path(old_);
        DeviceHandles::TearDown();
    }
    // A frame of `size` bytes with that size in its size field.
    static TS_FRAME frame(u32 size, u8 fill) {
        TS_FRAME f{};
        // The whole buffer is filled, beyond the frame's size too, so bytes sent from past its end
        // can be recognised.
        std::memset(f.Bytes, fill, sizeof f.Bytes);
        // The size takes the low 10 bits and the version stands above them: a size of 20 gives
        // 1024 + 20 = 1044. The largest size that fits is 1023, which is more than a frame can
        // hold.
        framePutU16(f.Bytes + 2, static_cast<u16>((1u << 10) | size));
        return f;
    }
    std::filesystem::path old_;
};

// What the device saw and what it is to answer, shared between the test and the handler under the
// mutex. It must be declared before the device that uses it.
struct Wire {
    std::mutex m;
    std::vector<std::vector<u8>> writes;
    u32 reads = 0;
    std::vector<u8> next;     // what the next read answers (once)
    u32 writeAnswer = ~0u;    // ~0: the length
};

svct::FakeDevice::Handler recorder(Wire* w) {
    return [w](int fd, const DevWire::DevRequest& req, const std::vector<u8>& data) {
        std::lock_guard<std::mutex> g(w->m);
        if (req.major == DevWire::kMjWrite) {
            w->writes.push_back(data);
            // The marker is ~0 and not 0 because an answer of 0 bytes is a case of its own, in
            // which the request succeeds but nothing was taken.
            return svct::reply(fd, 0, w->writeAnswer == ~0u ? req.length : w->writeAnswer);
        }
        ++w->reads;
        std::vector<u8> out;
        // Swapping empties the slot, so a prepared frame is answered once and later reads get 0
        // bytes until a test fills it again.
        out.swap(w->next);
        const u32 n = static_cast<u32>(std::min<size_t>(out.size(), req.length));
        return svct::reply(fd, 0, n, out.data(), n);
    };
}

TEST_F(BoardLinkSlots, APresentDeviceOpensWithoutServiceCalls) {
    Wire w;
    svct::FakeDevice dev("NxCom", recorder(&w));
    ASSERT_TRUE(dev.ok());
    // The counter may already have moved in earlier tests, so only its change across DevInit is
    // compared.
    const u32 calls = Win::serviceControlCalls();
    ASSERT_EQ(0u, DriverDPXP.DevInit(&DriverDPXP));
    EXPECT_EQ(1u, DriverDPXP.DevInfo);
    EXPECT_EQ(calls, Win::serviceControlCalls());
    EXPECT_EQ(0u, DriverDPXP.DevOpen(&DriverDPXP));
    EXPECT_EQ(0u, DriverDPXP.DevClose(&DriverDPXP));
    EXPECT_EQ(0u, DriverDPXP.DevInfo);
    EXPECT_TRUE(dev.waitCloses(1));
}

TEST_F(BoardLinkSlots, MissingDeviceAndNoDriverFileIsInitErrorWithoutServiceCalls) {
    const u32 calls = Win::serviceControlCalls();
    EXPECT_EQ(kErrInitLrbError, DriverDPXP.DevInit(&DriverDPXP));
    EXPECT_EQ(0u, DriverDPXP.DevInfo);
    EXPECT_EQ(calls, Win::serviceControlCalls());
}

TEST_F(BoardLinkSlots, AnotherOpenErrorIsInitErrorWithoutServiceCalls) {
    // With the driver file in place, its absence cannot explain the failure. What is left is the
    // refused open, whose error is not file-not-found, and that must not lead to an attempt to
    // start the service.
    std::ofstream(env_->root() + "/NxCom.sys") << "image";
    svct::FakeDevice dev("NxCom", [](int, const DevWire::DevRequest&, const std::vector<u8>&) { return false; },
                         0xC0000022u);
    ASSERT_TRUE(dev.ok());
    const u32 calls = Win::serviceControlCalls();
    EXPECT_EQ(kErrInitLrbError, DriverDPXP.DevInit(&DriverDPXP));
    EXPECT_EQ(calls, Win::serviceControlCalls());
}

TEST_F(BoardLinkSlots, ABufferedFrameIsNotReadAgainAndIsHandedOnce) {
    Wire w;
    svct::FakeDevice dev("NxCom", recorder(&w));
    ASSERT_TRUE(dev.ok());
    ASSERT_EQ(0u, DriverDPXP.DevInit(&DriverDPXP));
    i32 check = 0;
    // The return value tells whether a frame waits, while check is set to 1 even when there is
    // none. This poll costs one read on the wire.
    EXPECT_EQ(0u, DriverDPXP.DevCtrl(&DriverDPXP, &check)) << "no frame waits";
    EXPECT_EQ(1, check);
    const TS_FRAME in = frame(20, 0x3C);
    {
        std::lock_guard<std::mutex> g(w.m);
        // Only the 20 bytes of the frame are offered, not the whole buffer. The lock is held
        // because the handler takes this slot from another thread.
        w.next.assign(in.Bytes, in.Bytes + 20);
    }
    EXPECT_EQ(1u, DriverDPXP.DevCtrl(&DriverDPXP, &check));
    EXPECT_EQ(1u, DriverDPXP.DevCtrl(&DriverDPXP, &check));
    {
        std::lock_guard<std::mutex> g(w.m);
        // The empty poll made the first read and the poll that fetched the frame made the second.
        // A third would mean that a poll can overwrite a frame not yet handed over.
        EXPECT_EQ(2u, w.reads) << "the second poll found the frame buffered";
    }
    TS_FRAME out{};
    u32 n = 0;
    ASSERT_EQ(0u, DriverDPXP.DevRead(&DriverDPXP, &out, &n));
    EXPECT_EQ(20u, n);
    EXPECT_EQ(0, std::memcmp(out.Bytes, in.Bytes, 20));
    // Handing the frame over empties the buffer, so a second read reports an error and a length of
    // 0, not the old frame again.
    EXPECT_EQ(kErrReadDatalinkChannelError, DriverDPXP.DevRead(&DriverDPXP, &out, &n));
    EXPECT_EQ(0u, n);
}

TEST_F(BoardLinkSlots, FrameSizesOnTheWire) {
    Wire w;
    svct::FakeDevice dev("NxCom", recorder(&w));
    ASSERT_TRUE(dev.ok());
    ASSERT_EQ(0u, DriverDPXP.DevInit(&DriverDPXP));
    struct Case {
        u32 frameSize, onWire, reported;
    };
    // 6: a version-1 frame without data goes as 7 bytes (the driver would
    // take 6 for its board-type probe), reported as the frame's 6.
    for (const Case c : {Case{7, 7, 7}, Case{6, 7, 6}, Case{8, 8, 8}, Case{1006, 1006, 1006}}) {
        const TS_FRAME f = frame(c.frameSize, 0xA7);
        u32 n = 0;
        ASSERT_EQ(0u, DriverDPXP.DevWrite(&DriverDPXP, &f, &n)) << c.frameSize;
        EXPECT_EQ(c.reported, n) << c.frameSize;
        // Locked only after DevWrite has returned: the handler needs the same mutex to answer, so
        // holding it across the call would block both sides.
        std::lock_guard<std::mutex> g(w.m);
        ASSERT_FALSE(w.writes.empty());
        const std::vector<u8>& sent = w.writes.back();
        ASSERT_EQ(c.onWire, sent.size()) << c.frameSize;
        EXPECT_EQ(c.frameSize, frameSize(sent.data())) << "the size field is the frame's own";
        // For the padded frame this compares the 6 bytes of the frame itself; the seventh is
        // checked on its own below.
        EXPECT_EQ(0, std::memcmp(sent.data(), f.Bytes, std::min(c.frameSize, c.onWire)));
        if (c.onWire > c.frameSize) {
            // The caller's buffer holds 0xA7 at this place, so a 0 shows that the padding was
            // added and not read from behind the frame.
            EXPECT_EQ(0, sent[c.frameSize]) << "padding is 0";
        }
    }
    // A size field past the frame is refused and nothing goes out.
    for (u32 size : {1007u, 1023u}) {
        const size_t before = w.writes.size();
        // 1007 is one more than the largest frame accepted above, and 1023 is the most the size
        // field can express.
        const TS_FRAME f = frame(size, 1);
        u32 n = 5;
        EXPECT_EQ(kErrWriteDatalinkChannelError, DriverDPXP.DevWrite(&DriverDPXP, &f, &n));
        EXPECT_EQ(0u, n);
        std::lock_guard<std::mutex> g(w.m);
        EXPECT_EQ(before, w.writes.size());
    }
}

TEST_F(BoardLinkSlots, ANotPlacedWriteIsAWriteError) {
    Wire w;
    // Set before the device exists, so the handler cannot run with the old value. The reply still
    // has status 0, so the transport has to look at the count to notice the failure.
    w.writeAnswer = 0;   // the mailbox stayed busy
    svct::FakeDevice dev("NxCom", recorder(&w));
    ASSERT_TRUE(dev.ok());
    ASSERT_EQ(0u, DriverDPXP.DevInit(&DriverDPXP));
    const TS_FRAME f = frame(40, 2);
    u32 n = 9;
    EXPECT_EQ(kErrWriteDatalinkChannelError, DriverDPXP.DevWrite(&DriverDPXP, &f, &n));
    EXPECT_EQ(0u, n);
}

TEST_F(BoardLinkSlots, AClosedTransportAnswersAsClosed) {
    Wire w;
    svct::FakeDevice dev("NxCom", recorder(&w));
    ASSERT_TRUE(dev.ok());
    ASSERT_EQ(0u, DriverDPXP.DevInit(&DriverDPXP));
    // The device is still being served here, so the errors below come from the closed transport
    // and not from a lost device.
    ASSERT_EQ(0u, DriverDPXP.DevClose(&DriverDPXP));
    i32 check = 0;
    EXPECT_EQ(0u, DriverDPXP.DevCtrl(&DriverDPXP, &check));
    const TS_FRAME f = frame(40, 2);
    u32 n = 0;
    EXPECT_EQ(kErrWriteDatalinkChannelError, DriverDPXP.DevWrite(&DriverDPXP, &f, &n));
    TS_FRAME out{};
    EXPECT_EQ(kErrReadDatalinkChannelError, DriverDPXP.DevRead(&DriverDPXP, &out, &n));
    // A second close succeeds, which the fixture relies on when it closes the transport after each
    // test.
    EXPECT_EQ(0u, DriverDPXP.DevClose(&DriverDPXP));
    std::lock_guard<std::mutex> g(w.m);
    EXPECT_TRUE(w.writes.empty());
}

// ---- the service record -------------------------------------------------------------

TEST(ServiceRecord, RoundTrips) {
    Win::ServiceRecord r;
    r.name = "NxCom";
    r.displayName = "NxCom board link";
    // The space in the path checks that a value runs to the end of its line and is not split into
    // words.
    r.imagePath = "/tmp/some where/NxCom.sys";
    r.state = Win::kServiceRunning;
    r.hostPid = 4242;
    // Larger than 32 bits can hold (4294967295), so a reader that narrowed the value would be
    // caught.
    r.hostStartTicks = 123456789012ull;
    r.markedForDelete = true;
    Win::ServiceRecord back;
    ASSERT_TRUE(Win::parseServiceRecord(Win::formatServiceRecord(r), &back));
    EXPECT_EQ(r.name, back.name);
    EXPECT_EQ(r.displayName, back.displayName);
    EXPECT_EQ(r.imagePath, back.imagePath);
    EXPECT_EQ(r.serviceType, back.serviceType);
    EXPECT_EQ(r.startType, back.startType);
    EXPECT_EQ(r.state, back.state);
    EXPECT_EQ(r.hostPid, back.hostPid);
    EXPECT_EQ(r.hostStartTicks, back.hostStartTicks);
    EXPECT_TRUE(back.markedForDelete);
}

TEST(ServiceRecord, RefusesWhatItCannotTrust) {
    // The smallest record accepted: these four fields are enough, and the bad texts below each
    // depart from such a record in one respect.
    const std::string good = "name=NxCom\nimage=/x/NxCom.sys\ntype=1\nstart=3\n";
    Win::ServiceRecord r;
    ASSERT_TRUE(Win::parseServiceRecord(good, &r));
    EXPECT_EQ("NxCom", r.displayName) << "the display name defaults to the name";
    EXPECT_TRUE(Win::parseServiceRecord(good + "later=field\n", &r)) << "a field of a later version is skipped";
    // The last number for the type, 99999999999, is all digits but does not fit 32 bits, so it
    // must be refused and not wrapped. Optional fields such as pid, state and deleted are checked
    // as strictly as the required ones once they are present.
    const char* bad[] = {
        "image=/x\ntype=1\nstart=3\n",                      // no name
        "name=NxCom\ntype=1\nstart=3\n",                    // no image
        "name=NxCom\nimage=/x\nstart=3\n",                  // no type
        "name=Nx/Com\nimage=/x\ntype=1\nstart=3\n",         // a name that is no service name
        "name=NxCom\nimage=/x\ntype=1\nstart=9\n",          // start type out of range
        "name=NxCom\nimage=/x\ntype=1x\nstart=3\n",         // not a number
        "name=NxCom\nimage=/x\ntype=99999999999\nstart=3\n",
        "name=NxCom\nimage=/x\ntype=1\nstart=3\npid=-4\n",
        "name=NxCom\nimage=/x\ntype=1\nstart=3\nname=Other\n",  // duplicated key
        "name=NxCom\nimage=/x\ntype=1\nstart=3\njunk line\n",   // no '='
        "name=NxCom\nimage=/x\ntype=1\nstart=3\nstate=0\n",
        "name=NxCom\nimage=/x\ntype=1\nstart=3\ndeleted=2\n",
    };
    for (const char* text : bad) EXPECT_FALSE(Win::parseServiceRecord(text, &r)) << text;
    // The text exceeds the size limit by the length of the good record in front.
    EXPECT_FALSE(Win::parseServiceRecord(good + std::string(Win::kServiceRecordMaxBytes, '#'), &r));
}

}  // namespace
