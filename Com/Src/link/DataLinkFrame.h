// The data-link frame (TS_FRAME): its wire layout in the three protocol
// versions, the CRC-16, the test and in-place conversion of a received frame,
// and the text of one frame line of the debug log.
//
// Callers: the data-link engine (every frame sent and received), the
// transports (only the size word), the CN stand-in's engine, the fuzz target.
// Stateless apart from the process's CRC table; safe from any thread.
// Never: read a header field by casting the buffer to a struct; trust a frame
// that has not passed checkReceivedFrame (its sizes and channel bytes index
// the engine's and the channel layer's tables).
//
// Wire layout (little-endian, at most 1,006 bytes):
//   offset size field
//   0      2    Crc        CRC-16 of bytes 2 .. FrameSize-1, low byte first
//   2      2    bits 0-9 FrameSize (whole frame, CRC included),
//               bits 10-12 DLVer (sender's version), bits 13-15 Kind
//   4      1    Seq        sequence number 0..127
//   5      1    Ack        last frame the sender received in order
//   6      1    Inst       data-link instance = channel id (absent in version 1)
//   7      ..   data frame: u16 length (payload + 4), port, command, payload
// Version 1 has a 6-byte header and no length word: port at 6, command at 7,
// payload from 8. A received version-1 frame is converted in place to the
// 7-byte layout, so that the payload of every delivered data frame sits at
// offset 11 (the packet handle).
#pragma once

#include "NxTypes.h"

#include <cstddef>

constexpr u32 kFrameMaxBytes = 1006;
constexpr u32 kFrameHeaderBytes = 7;     // versions 0, 2, 3
constexpr u32 kFrameHeaderBytesV1 = 6;
constexpr u32 kFrameSeqOffset = 4;
constexpr u32 kFrameAckOffset = 5;
constexpr u32 kFrameInstOffset = 6;
constexpr u32 kFrameDataOffset = 7;      // length word of a data frame
constexpr u32 kFramePortOffset = 9;      // port byte of a data frame
constexpr u32 kFrameCommandOffset = 10;  // channel command of a data frame
constexpr u32 kFramePayloadOffset = 11;  // payload of a converted data frame
constexpr u32 kFramePortOffsetV1 = 6;    // port byte of a version-1 data frame as sent
constexpr u32 kFrameMaxPayload = 995;
constexpr u32 kFrameMaxInst = 60;        // Inst and port bytes are below this
constexpr u32 kFrameMaxV1Bytes = kFrameMaxBytes - 3;  // grows by 3 when converted

enum FrameKind : u8 {
    fk_data = 0,
    fk_ack = 1,
    fk_nak = 2,
    fk_sync = 3,
    fk_conn_nak = 4,  // only received: the CN refuses the connection
};

// Events of a received frame, as RxFrameType answers them.
enum RxEvent : u32 {
    kRxNone = 0,       // receive queue empty
    kRxFrameArr = 1,   // a good frame
    kRxHigherVer = 2,  // a good frame of a higher version than ours
    kRxCksumErr = 3,   // a bad frame
};

// One frame buffer. Fields are read and written through the accessors below.
struct TS_FRAME {
    u8 Bytes[kFrameMaxBytes];
};
static_assert(sizeof(TS_FRAME) == 1006);

inline u16 frameGetU16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline void framePutU16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
inline u16 frameCrc(const u8* f) { return frameGetU16(f); }
inline u32 frameSize(const u8* f) { return frameGetU16(f + 2) & 0x3FFu; }
// The bytes a write of the frame sends: its size, at most a frame buffer.
inline u32 frameWriteSize(const u8* f) { return frameSize(f) > kFrameMaxBytes ? kFrameMaxBytes : frameSize(f); }
inline u8 frameVer(const u8* f) { return static_cast<u8>((frameGetU16(f + 2) >> 10) & 7u); }
inline u8 frameKind(const u8* f) { return static_cast<u8>(frameGetU16(f + 2) >> 13); }
inline u8 frameSeq(const u8* f) { return f[kFrameSeqOffset]; }
inline u8 frameAck(const u8* f) { return f[kFrameAckOffset]; }
inline u8 frameInst(const u8* f) { return f[kFrameInstOffset]; }
inline void frameSetSeq(u8* f, u8 seq) { f[kFrameSeqOffset] = seq; }
inline void frameSetAck(u8* f, u8 ack) { f[kFrameAckOffset] = ack; }
inline void frameSetInst(u8* f, u8 inst) { f[kFrameInstOffset] = inst; }
// The fields of a data frame in the 7-byte-header layout (also the frame
// image a pool packet holds).
inline u16 frameDataLength(const u8* f) { return frameGetU16(f + kFrameDataOffset); }
inline u8 framePort(const u8* f) { return f[kFramePortOffset]; }
inline u8 frameCommand(const u8* f) { return f[kFrameCommandOffset]; }
inline u8 frameOpcode(const u8* f) { return f[kFramePayloadOffset]; }
inline void frameSetWord(u8* f, u32 size, u8 ver, u8 kind) {
    framePutU16(f + 2, static_cast<u16>((size & 0x3FFu) | ((ver & 7u) << 10) | ((kind & 7u) << 13)));
}
inline u32 frameHeaderBytes(u8 ver) { return ver == 1 ? kFrameHeaderBytesV1 : kFrameHeaderBytes; }

// ---- CRC-16/XMODEM: polynomial 0x1021, initial 0, not reflected, no final XOR ----

// Fills the process's 256-entry table (idempotent; the table is also ready
// before the first call).
void MakeCRCTable();
u16 UpDateCRC_BYTE(u16 OldCRC, u8 bData);
// Table-driven, one lookup per byte.
u16 crc16Table(const u8* data, u32 n, u16 crc = 0);
// The same value, eight bytes per step (sliced tables).
u16 crc16Sliced(const u8* data, u32 n, u16 crc = 0);
// The CRC of the frame as its FrameSize says; 0 when FrameSize is below 3 or
// above 1,006.
u16 CalcCRCFrame(const TS_FRAME* pFrame);
// FrameSize in 3..1,006 and Crc equal to CalcCRCFrame.
bool CheckCRCFrame(const TS_FRAME* pFrame);
// Writes the CRC of a finished frame into its first two bytes.
void sealFrame(TS_FRAME* pFrame);

// ---- receive side -------------------------------------------------------------------

// Converts a version-1 frame in place to the 7-byte-header layout: a frame
// with n > 0 data bytes grows by 3 (length word n + 2), one without by 1;
// Inst becomes 0. The caller has checked FrameSize (6 .. 1,003).
void convertFrameV1(TS_FRAME* pFrame);

// What checkReceivedFrame found.
struct RxCheck {
    RxEvent event = kRxCksumErr;
    u8 kind = 0;         // the kind bits as received (counts bad frames by kind)
    u32 goodBytes = 0;   // FrameSize after conversion, for a good frame (events 1, 2)
};

// Tests a received frame in its buffer and converts a good version-1 frame in
// place. Good (event 1) means: CRC right, a version of the table (DLVer 0
// is none), FrameSize at least the header, Inst
// below 60, and for a data frame a length word of FrameSize - 7 (at least 4,
// payload at most 995) and a port byte below 60. A good frame of a higher
// version than ourVersion is event 2 (it is not converted). Anything else is
// event 3. The buffer is never read past its 1,006 bytes.
RxCheck checkReceivedFrame(TS_FRAME* pFrame, u8 ourVersion);

// ---- debug text ---------------------------------------------------------------------

// One frame line of the data-link log ("\r\nT=..., CH=..(..), TX ..."), into
// out (zero-terminated, cut at outBytes). Type 1 = sent, 0 = received; tickMs
// is the system tick count. Kinds 5 to 7 give an empty line. Returns the
// length written.
u32 formatFrameLine(char* out, u32 outBytes, u32 Type, const TS_FRAME* pFrame, u32 tickMs);
