// Data-link diagnostics (log files, statistics page, counters) and the
// library's own data link: the transport table, the exports and a link over
// the shared pool and channel records.
#include "ComInternal.h"
#include "DataLinkHarness.h"
#include "NxErrors.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

using namespace dltest;

namespace {

// Opening for reading is the whole test, so a file of zero bytes counts as there.
bool fileThere(const std::string& path) { return std::ifstream(path).good(); }

// A link whose side A writes the logs with the given mask; runs a handshake
// and some data, then stops A (which closes the logs).
void runLogged(u32 mask, FILE* console = nullptr) {
    DlConfig ca = cfgA();
    ca.debugMask = mask;
    ca.openLogs = true;
    ca.console = console;
    Link l(ca, cfgB());
    l.start();
    l.run(10);
    l.listInstances(1, 1);
    // A failed ASSERT here returns from this helper only: the caller still goes on to its own log
    // checks, with the TerminateDataLink below skipped.
    for (u32 k = 0; k < 5; ++k) ASSERT_EQ(0u, l.a.send(1, payloadOf(40, k)));
    l.run(100);
    ASSERT_EQ(5u, l.b.sink.got[1].size());
    l.a.eng->TerminateDataLink();
}

// The raw log has no separators: a record is a two-letter tag followed by the frame's bytes, and
// the length in the frame's own header is the only way to find the next record. One wrong length
// therefore shows up as a bad tag or CRC in what follows.
TEST(DataLinkDiag, Mask24WritesFrameLinesAndARawLogThatWalks) {
    nxtest::ScopedNxEnv env("dl");
    runLogged(24);
    const std::string raw = nxtest::slurp(env.root() + "/DL.log");
    ASSERT_FALSE(raw.empty());
    size_t at = 0;
    u32 tx = 0, rx = 0;
    while (at < raw.size()) {
        // Two tag bytes and four frame bytes must remain before frameSize looks at the header, so
        // a cut-off last record fails here instead of being read past its end.
        ASSERT_LE(at + 2 + 4, raw.size());
        const std::string tag = raw.substr(at, 2);
        ASSERT_TRUE(tag == "Tx" || tag == "Rx") << at;
        (tag == "Tx" ? tx : rx)++;
        TS_FRAME f{};
        const u8* p = reinterpret_cast<const u8*>(raw.data() + at + 2);
        const u32 size = frameSize(p);
        ASSERT_LE(at + 2 + size, raw.size());
        std::memcpy(f.Bytes, p, size);
        EXPECT_TRUE(CheckCRCFrame(&f)) << "record at " << at;
        // A 7-byte sync frame, for example, moves the position on by 9.
        at += 2 + size;
    }
    EXPECT_GE(tx, 6u);  // the sync and five data frames
    EXPECT_GE(rx, 1u);
    const std::string log = nxtest::slurp(env.root() + "/DataLink.log");
    EXPECT_NE(std::string::npos, log.find(" TX DL sync"));
    EXPECT_NE(std::string::npos, log.find(" RX DL ack   , Seq=000, Ack=000"));
    EXPECT_NE(std::string::npos, log.find("CH=01(01), TX ch_data  , Seq=000"));
    EXPECT_EQ(std::string::npos, log.find("Tx [AckExpected"));  // no header without bit 2
}

// Set against the mask 24 test, this shows that the 8 in the mask brings both the raw records and
// DataLink.log, while 16 by itself only gets DL.log created.
TEST(DataLinkDiag, Mask16AloneCreatesAnEmptyRawLog) {
    nxtest::ScopedNxEnv env("dl");
    runLogged(16);
    EXPECT_TRUE(fileThere(env.root() + "/DL.log"));
    EXPECT_TRUE(nxtest::slurp(env.root() + "/DL.log").empty());
    EXPECT_FALSE(fileThere(env.root() + "/DataLink.log"));
}

TEST(DataLinkDiag, EventLinesAndTheStatisticsPage) {
    {
        nxtest::ScopedNxEnv env("dl");
        runLogged(2);
        const std::string log = nxtest::slurp(env.root() + "/DataLink.log");
        // Position 0, not merely "found": the header has to be the first thing in the log.
        EXPECT_EQ(0u, log.find("Tx [AckExpected   - NextFrameToSend]\r\nRx [FrameExpected - TooFar]\r\n\r\n"));
        EXPECT_NE(std::string::npos, log.find("\r\n[00]                      sync_request  ||"));
        // Read with the header above: channel 1 has nothing outstanding (0 - 0) and accepts frames
        // from 0 up to, but not including, 64, a receive window of 64.
        EXPECT_NE(std::string::npos, log.find("\r\n[01] Tx[000 - 000] -> 000 nwk_layer_rdy || Rx[000 - 064] -> 000 "));
        EXPECT_NE(std::string::npos, log.find("frame_arr ack"));
    }
    {
        nxtest::ScopedNxEnv env("dl");
        FILE* console = std::tmpfile();
        // Mask 3 is the event bit 2 plus bit 1, which turns on the statistics page.
        runLogged(3, console);
        const std::string log = nxtest::slurp(env.root() + "/DataLink.log");
        EXPECT_EQ(std::string::npos, log.find("sync_request"));  // the page replaces event lines
        // The stream was last written to, and C requires a reposition before it is read; this also
        // goes back to the first page printed.
        std::fseek(console, 0, SEEK_SET);
        char buf[4096] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, console);
        std::fclose(console);
        const std::string page(buf, n);
        EXPECT_EQ(0u, page.find("\x1b[2J\nStatistics \n\tData Link Version:                  3\n"));
        EXPECT_NE(std::string::npos, page.find("\tPackets into F.P.Q.         "));
    }
}

TEST(DataLinkDiag, CountersClearAtResetVersionAndMaskKept) {
    Link l;
    l.start();
    l.run(10);
    l.listInstances(1, 1);
    for (u32 k = 0; k < 5; ++k) ASSERT_EQ(0u, l.a.send(1, payloadOf(40, k)));
    l.run(100);
    EXPECT_EQ(5, l.a.info().Stats.DataSent);
    // Each data frame is 40 payload bytes plus 11 of framing, so five make 255. Side A's total
    // also holds its 7-byte sync frame, hence "greater than" here and an exact figure for B.
    EXPECT_GT(l.a.info().Stats.TotalBytesSent, 5u * 51u);
    EXPECT_EQ(5u * 51u, l.b.info().Stats.TotalBytesReceived);  // cleared by the sync's reset
    l.a.eng->EnablePrintDebugInfo(4);
    // ForceSync only files the request; the reset and the new sync frame come with the next
    // DataLink step. B is not stepped after it, so no answer can add to the received bytes checked
    // below.
    l.a.eng->ForceSync(true, false);
    l.a.eng->DataLink();
    const TS_DATALINK_STATS& s = l.a.info().Stats;
    EXPECT_EQ(0, s.DataSent);
    EXPECT_EQ(0u, s.TotalBytesReceived);
    EXPECT_EQ(7u, s.TotalBytesSent);  // the new sync frame only
    EXPECT_EQ(3, l.a.info().DataLinkVersion);
    EXPECT_EQ(4u, l.a.info().PrintDebugInfo);
}

// ---- the library's own data link ------------------------------------------------------

class DataLinkLibrary : public ::testing::Test {
protected:
    // The environment and its ini file are in place before the process attaches and the channels
    // start. If an ASSERT fails here, the test body is skipped but TearDown still runs.
    void SetUp() override {
        env_ = std::make_unique<nxtest::ScopedNxEnv>("dlib");
        env_->writeIni("[COM]\nWAITENDSYNC=0\n");
        ASSERT_TRUE(NxProcessAttach());
        ASSERT_EQ(0u, nxChannelsStartUp(0));
    }
    // Undoes SetUp in reverse order. TerminateDataLink must accept having no link installed: one
    // test never installs one and the other has already ended its own.
    void TearDown() override {
        TerminateDataLink();
        NxProcessDetach();
        env_.reset();
    }
    std::unique_ptr<nxtest::ScopedNxEnv> env_;
};

TEST_F(DataLinkLibrary, TransportTableAndExportsBeforeInstall) {
    EXPECT_EQ(995u, GetMaxChannelDataSize());
    EXPECT_EQ(nullptr, GetDataLinkInfo());
    EXPECT_EQ(0u, GetTotalBytesSent());
    EXPECT_EQ(0u, GetTotalBytesReceived());
    EnablePrintDebugInfo(8);  // nothing installed: no effect, no crash
    // Transport numbers run from 1 to 9, so 0 and 10 are the nearest values outside the range on
    // either side.
    EXPECT_EQ(kErrInvalidRemoteChannel, InitDataLink(0, 1));
    EXPECT_EQ(kErrInvalidRemoteChannel, InitDataLink(10, 1));
    // Every transport is built in: each record has its per-process set-up.
    for (u32 t = 1; t <= 9; ++t) EXPECT_NE(nullptr, pDriversCList[t]->DevInit) << t;
    EXPECT_EQ(nullptr, GetDataLinkInfo());
    EXPECT_EQ(pDriversCList[6], pDriversCList[9]);
    EXPECT_STREQ("NWK", pDriversCList[7]->Name);
    EXPECT_EQ(780u, pDriversCList[4]->DevTimeout);
    EXPECT_TRUE(driverIsPolled(9));
    EXPECT_FALSE(driverIsPolled(7));
}

// The library's own data link, working on the shared record in gProc.PRam, talks to a harness
// engine playing the CN. Both are stepped by hand from this thread, so neither advances unless the
// loops below call it.
TEST_F(DataLinkLibrary, LinkOverTheSharedPoolAndChannels) {
    RealClock clock;
    Pipe ab(1), ba(2);
    // The ends are crossed: the library reads from ba and writes to ab, while cn reads from ab and
    // writes to ba.
    PipeEnd aEnd(&ba, &ab, 995, false);
    Side cn(clock, &ab, &ba, cfgB());
    ASSERT_EQ(0u, cn.eng->start());
    const u32 freeBefore = gProc.PRam->n_packets;
    ASSERT_EQ(0u, InitDataLinkWith(&aEnd.drv, true, 1));
    ASSERT_NE(nullptr, GetDataLinkInfo());
    EXPECT_EQ(GetDataLinkInfo(), &gProc.PRam->sDataLinkInfo);
    EXPECT_EQ(&dataLinkSeam(), processDataLink());
    EXPECT_TRUE(CanCallDataLink());
    // Waits for both sides to be synchronised and for the library's sync to be acknowledged. The
    // limit of 500 rounds turns a dead link into a failed check below rather than a hang.
    for (int k = 0; k < 500 && !(GetDataLinkInfo()->Synconized == 1 && cn.info().Synconized == 1 &&
                                 GetDataLinkInfo()->Stats.DataNotLost == 1);
         ++k) {
        DataLink();
        cn.eng->DataLink();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1, GetDataLinkInfo()->Stats.DataNotLost);
    EXPECT_EQ(995u, GetMaxChannelDataSize());
    // The handshake alone: one 7-byte sync out and one 7-byte ack in.
    EXPECT_EQ(7u, GetTotalBytesSent());
    EXPECT_EQ(7u, GetTotalBytesReceived());
    // A packet queued through the seam on a channel with credit travels and
    // its credit comes back with the acknowledgement.
    gProc.PRam->chan_array[4].nAvailableTxPacket = 1;
    ASSERT_EQ(0u, dataLinkSeam().allocTxQueue(4, 10, nullptr));
    cn.eng->AllocTxQueue(4, 10, nullptr);
    u8* h = nullptr;
    ASSERT_EQ(0u, accept_free_packet(&h, 0));
    // The length stored ahead of the payload counts 4 bytes more than the data: "ABCD" gives 4 + 4
    // = 8, and the empty packets further down give 4.
    putU16(h - 4, 8);
    packetPort(h) = 4;
    packetCommand(h) = 1;
    std::memcpy(h, "ABCD", 4);
    EXPECT_EQ(0u, QueueTxPacket(4, h));
    EXPECT_EQ(0, gProc.PRam->chan_array[4].nAvailableTxPacket);
    // Queueing took the only credit (1 to 0). It returns only once cn has received the frame and
    // its acknowledgement has come back, so both sides must keep stepping.
    for (int k = 0; k < 500 && gProc.PRam->chan_array[4].nAvailableTxPacket == 0; ++k) {
        DataLink();
        cn.eng->DataLink();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1u, cn.sink.got[4].size());
    EXPECT_EQ(std::vector<u8>({'A', 'B', 'C', 'D'}), cn.sink.got[4][0]);
    EXPECT_EQ(1, gProc.PRam->chan_array[4].nAvailableTxPacket);
    // A reset returns what the link holds to the shared pool.
    EXPECT_EQ(0u, processDataLink()->packetsHeld());
    // The baseline is taken once the link holds nothing, so the differences below are due to the
    // five new packets alone.
    const u32 freeNow = gProc.PRam->n_packets;
    gProc.PRam->chan_array[4].nAvailableTxPacket = 5;
    for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(0u, accept_free_packet(&h, 0));
        putU16(h - 4, 4);
        packetPort(h) = 4;
        ASSERT_EQ(0u, QueueTxPacket(4, h));
    }
    // No DataLink step has run since the five were queued, so all of them are still held by the
    // link.
    EXPECT_EQ(freeNow - 5, gProc.PRam->n_packets);
    EXPECT_EQ(5u, processDataLink()->packetsHeld());
    ForceSync(1, 0);
    DataLink();
    EXPECT_EQ(0u, processDataLink()->packetsHeld());
    EXPECT_EQ(freeNow, gProc.PRam->n_packets);
    // A higher count than before the link was installed would mean that more packets were returned
    // to the pool than were taken.
    EXPECT_LE(freeNow, freeBefore);
    // Ended here, while aEnd is still in scope, because the link was given the address of its
    // driver record.
    TerminateDataLink();
    EXPECT_EQ(nullptr, GetDataLinkInfo());
    EXPECT_EQ(nullptr, processDataLink());
    EXPECT_EQ(1u, aEnd.closes.load());
}

}  // namespace
