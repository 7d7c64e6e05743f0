// Data-link frames: CRC golden values, the version-1 conversion, the
// classification of received frames and the frame lines of the debug log.
#include "DataLinkFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds a complete frame in send order of work: body first, then the size word, and sealFrame
// last, because the CRC has to cover the finished bytes. Version 1 has a 6-byte header without an
// Inst byte, so inst is ignored there; the later versions used here have 7 bytes. Bytes past the
// frame stay zero.
TS_FRAME makeFrame(u8 ver, u8 kind, u8 seq, u8 ack, u8 inst, const std::vector<u8>& data) {
    TS_FRAME f{};
    const u32 hdr = frameHeaderBytes(ver);
    f.Bytes[4] = seq;
    f.Bytes[5] = ack;
    if (ver != 1) f.Bytes[6] = inst;
    if (!data.empty()) std::memcpy(f.Bytes + hdr, data.data(), data.size());
    frameSetWord(f.Bytes, hdr + static_cast<u32>(data.size()), ver, kind);
    sealFrame(&f);
    return f;
}

// length word, port, command, payload
std::vector<u8> dataPart(u8 port, u8 cmd, const std::vector<u8>& payload) {
    // The length word counts itself, the port and the command as well as the payload: three
    // payload bytes give 7, an empty payload gives 4.
    std::vector<u8> v(4 + payload.size());
    framePutU16(v.data(), static_cast<u16>(payload.size() + 4));
    v[2] = port;
    v[3] = cmd;
    if (!payload.empty()) std::memcpy(v.data() + 4, payload.data(), payload.size());
    return v;
}

// All three routines must agree on the usual check string. The byte-wise one is started from 0, so
// this also fixes the initial CRC value.
TEST(DataLinkCrc, GoldenValuesAndSlicedEqualsTable) {
    const char* digits = "123456789";
    EXPECT_EQ(0x31C3, crc16Table(reinterpret_cast<const u8*>(digits), 9));
    EXPECT_EQ(0x31C3, crc16Sliced(reinterpret_cast<const u8*>(digits), 9));
    u16 c = 0;
    for (int k = 0; k < 9; ++k) c = UpDateCRC_BYTE(c, static_cast<u8>(digits[k]));
    EXPECT_EQ(0x31C3, c);
    std::mt19937 rng(7);
    std::vector<u8> buf(2000);
    for (auto& b : buf) b = static_cast<u8>(rng());
    // The lengths lie on and beside 8 and 16, where block-wise code changes over to single bytes,
    // and the odd start offsets make the data unaligned. Length 2000 is compared from offset 0
    // only, since it fills the buffer.
    for (u32 n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 1004u, 2000u})
        for (u32 start : {0u, 1u, 3u})
            if (start + n <= buf.size()) {
                EXPECT_EQ(crc16Table(buf.data() + start, n), crc16Sliced(buf.data() + start, n)) << n;
            }
}

TEST(DataLinkCrc, SizeLimitsOfTheCheck) {
    TS_FRAME f = makeFrame(3, fk_ack, 0, 0, 0, {});
    EXPECT_TRUE(CheckCRCFrame(&f));
    for (u32 bad : {0u, 1u, 2u, 1007u, 1023u}) {
        TS_FRAME g = f;
        frameSetWord(g.Bytes, bad, 3, fk_ack);
        // CalcCRCFrame gives 0 for these sizes and that same 0 is stored here, so a mere
        // comparison would match. CheckCRCFrame has to refuse the frame because of its size.
        framePutU16(g.Bytes, CalcCRCFrame(&g));
        EXPECT_EQ(0, CalcCRCFrame(&g));
        EXPECT_FALSE(CheckCRCFrame(&g)) << bad;
    }
}

TEST(DataLinkFrame, VersionThreeSyncFrameBytes) {
    TS_FRAME f = makeFrame(3, fk_sync, 0, 127, 0, {});
    // Bytes 0 and 1 hold the CRC, 2 and 3 the word with size 7, version and kind, then come Seq 0,
    // Ack 127 and Inst 0.
    const u8 want[7] = {0x53, 0x69, 0x07, 0x6C, 0x00, 0x7F, 0x00};
    EXPECT_EQ(0, std::memcmp(want, f.Bytes, 7));
}

TEST(DataLinkFrame, VersionOneConversion) {
    // A 20-byte version-1 data frame: port, command and 12 payload bytes.
    std::vector<u8> body = {9, 1};
    for (u8 k = 0; k < 12; ++k) body.push_back(static_cast<u8>(0xA0 + k));
    TS_FRAME f = makeFrame(1, fk_data, 5, 4, 0, body);
    ASSERT_EQ(20u, frameSize(f.Bytes));
    // The frame is converted in place: one byte for Inst and two for the length word go in, so 20
    // becomes 23. The port moves from byte 6 to byte 9, and the new length word is 4 + 12 = 16.
    RxCheck c = checkReceivedFrame(&f, 1);
    EXPECT_EQ(kRxFrameArr, c.event);
    EXPECT_EQ(23u, frameSize(f.Bytes));
    EXPECT_EQ(23u, c.goodBytes);
    EXPECT_EQ(0, f.Bytes[6]);
    EXPECT_EQ(16, frameGetU16(f.Bytes + 7));
    EXPECT_EQ(9, f.Bytes[9]);
    EXPECT_EQ(1, f.Bytes[10]);
    EXPECT_EQ(0xA0, f.Bytes[11]);
    EXPECT_EQ(0xAB, f.Bytes[22]);
    // The version field still says 1 after the conversion, although the layout now has the longer
    // header.
    EXPECT_EQ(1, frameVer(f.Bytes));
    EXPECT_EQ(5, frameSeq(f.Bytes));
    // A 6-byte ack becomes a 7-byte frame with Inst 0.
    TS_FRAME a = makeFrame(1, fk_ack, 0, 3, 0, {});
    // makeFrame leaves zeros here, so without this value the test could not tell whether the
    // conversion writes Inst.
    a.Bytes[6] = 0x55;  // stale byte past the frame
    EXPECT_EQ(kRxFrameArr, checkReceivedFrame(&a, 3).event);
    EXPECT_EQ(7u, frameSize(a.Bytes));
    EXPECT_EQ(0, a.Bytes[6]);
}

// One received frame, the version our side speaks and the event expected. The frame is held by
// value and not const because the check may rewrite it.
struct ClassCase {
    const char* name;
    TS_FRAME frame;
    u8 ours;
    RxEvent want;
};

TEST(DataLinkFrame, ClassificationTable) {
    std::vector<ClassCase> cases;
    cases.push_back({"good v3 ack", makeFrame(3, fk_ack, 0, 5, 3, {}), 3, kRxFrameArr});
    cases.push_back({"good v3 data", makeFrame(3, fk_data, 1, 5, 3, dataPart(3, 1, {1, 2, 3})), 3, kRxFrameArr});
    cases.push_back({"empty payload", makeFrame(3, fk_data, 1, 5, 3, dataPart(3, 1, {})), 3, kRxFrameArr});
    // The CRC is right here; the instance alone is out of range. 59 is the highest one accepted,
    // and the port in the data part has the same limit.
    cases.push_back({"inst 60", makeFrame(3, fk_ack, 0, 5, 60, {}), 3, kRxCksumErr});
    cases.push_back({"inst 59", makeFrame(3, fk_ack, 0, 5, 59, {}), 3, kRxFrameArr});
    cases.push_back({"port 60", makeFrame(3, fk_data, 1, 5, 3, dataPart(60, 1, {1})), 3, kRxCksumErr});
    // A newer version gets an event of its own instead of counting as a checksum error, while an
    // older one is accepted.
    cases.push_back({"v3 while ours 2", makeFrame(3, fk_ack, 0, 5, 0, {}), 2, kRxHigherVer});
    cases.push_back({"v2 while ours 3", makeFrame(2, fk_ack, 0, 5, 0, {}), 3, kRxFrameArr});
    cases.push_back({"header only data", makeFrame(3, fk_data, 1, 5, 3, {}), 3, kRxCksumErr});
    // The length word claims 4 bytes but only 3 follow the header, so the command is absent.
    cases.push_back({"short data", makeFrame(3, fk_data, 1, 5, 3, {4, 0, 3}), 3, kRxCksumErr});
    cases.push_back({"v1 data without port", makeFrame(1, fk_data, 1, 5, 0, {}), 1, kRxCksumErr});
    cases.push_back({"conn_nak", makeFrame(3, fk_conn_nak, 0, 0, 0, {}), 3, kRxFrameArr});
    {
        // Length word disagrees with FrameSize.
        std::vector<u8> d = dataPart(3, 1, {1, 2, 3});
        // The data part really has 7 bytes, so 9 contradicts the frame size.
        framePutU16(d.data(), 9);
        cases.push_back({"length mismatch", makeFrame(3, fk_data, 1, 5, 3, d), 3, kRxCksumErr});
    }
    {
        // FrameSize below the header (5 bytes) with a right CRC.
        TS_FRAME f{};
        frameSetWord(f.Bytes, 5, 3, fk_ack);
        sealFrame(&f);
        cases.push_back({"below header", f, 3, kRxCksumErr});
    }
    {
        TS_FRAME f = makeFrame(3, fk_ack, 0, 5, 3, {});
        // Changed after sealing, so the stored CRC no longer fits the bytes.
        f.Bytes[4] ^= 1;
        cases.push_back({"bad crc", f, 3, kRxCksumErr});
    }
    {
        // A version-1 frame that would not fit once converted.
        std::vector<u8> body(1000, 7);
        // Port and command are made valid so that only the size can cause the refusal: 6 + 1000 =
        // 1006 bytes, which would grow by 3 to 1009.
        body[0] = 3;
        body[1] = 1;
        cases.push_back({"v1 too long", makeFrame(1, fk_data, 0, 0, 0, body), 1, kRxCksumErr});
    }
    for (auto& c : cases) EXPECT_EQ(c.want, checkReceivedFrame(&c.frame, c.ours).event) << c.name;
}

TEST(DataLinkFrame, FrameLines) {
    struct Case {
        TS_FRAME f;
        // 1 prints TX and 0 prints RX.
        u32 type;
        std::string want;
    };
    // For command 1 the first payload byte selects the text, and the channel matters too: 43
    // (0x2B) is SET_SYSTIME on channel 0 but plain COMMAND 2B on channel 7. Frames without data
    // leave the brackets blank, and an unknown kind gives an empty line.
    std::vector<Case> cases = {
        {makeFrame(3, fk_data, 3, 127, 1, dataPart(1, 1, {28})), 1,
         "\r\nT= 1:01:01.001, CH=01(01), TX ch_data  , Seq=003, Ack=127, FILE_CLOSEFILESYSTEM"},
        {makeFrame(3, fk_data, 3, 1, 0, dataPart(0, 1, {43})), 0,
         "\r\nT= 1:01:01.001, CH=00(00), RX ch_data  , Seq=003, Ack=001, SET_SYSTIME"},
        {makeFrame(3, fk_data, 3, 1, 0, dataPart(0, 1, {44})), 0,
         "\r\nT= 1:01:01.001, CH=00(00), RX ch_data  , Seq=003, Ack=001, OPCODE_NULL"},
        {makeFrame(3, fk_data, 3, 1, 7, dataPart(7, 1, {0x2B})), 0,
         "\r\nT= 1:01:01.001, CH=07(07), RX ch_data  , Seq=003, Ack=001, COMMAND 2B"},
        {makeFrame(3, fk_data, 3, 1, 5, dataPart(5, 12, {1})), 0,
         "\r\nT= 1:01:01.001, CH=05(05), RX ch_null  , Seq=003, Ack=001"},
        {makeFrame(3, fk_ack, 0, 9, 2, {}), 1, "\r\nT= 1:01:01.001, CH=02(  ), TX DL ack   , Seq=000, Ack=009"},
        {makeFrame(3, fk_nak, 0, 9, 2, {}), 1, "\r\nT= 1:01:01.001, CH=02(  ), TX DL nack  , Seq=000, Ack=009"},
        {makeFrame(3, fk_sync, 0, 127, 0, {}), 1, "\r\nT= 1:01:01.001, CH=00(  ), TX DL sync"},
        {makeFrame(3, fk_conn_nak, 0, 0, 0, {}), 0, "\r\nT= 1:01:01.001, CH=00(  ), RX conn_nak"},
        {makeFrame(3, 5, 0, 0, 0, {}), 0, ""},
    };
    // One hour plus 61,001 ms, printed as 1:01:01.001.
    const u32 tick = 3600000u + 61001u;
    for (auto& c : cases) {
        // Not initialised, so the empty case also needs the formatter to write the terminator
        // itself.
        char line[256];
        formatFrameLine(line, sizeof line, c.type, &c.f, tick);
        EXPECT_EQ(c.want, std::string(line));
    }
}

}  // namespace
