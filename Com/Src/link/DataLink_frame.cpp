// Data-link frames: the CRC-16 tables, the check and conversion of received
// frames and the frame line of the debug log.
//
// Callers: the data-link engine, once or twice per frame; the CN stand-in's
// engine; the fuzz target. No state but the CRC tables (built before main and
// rebuilt identically by MakeCRCTable), so any thread may call in.
// Never: read or write outside the 1,006 bytes of a frame buffer, whatever its
// size word says.
#include "DataLinkFrame.h"

#include <cstdio>
#include <cstring>

namespace {

// Slicing tables: t[0] is the ordinary one-byte table, and t[1] to t[7] let crc16Sliced take eight
// bytes in one step.
struct CrcTables {
    u16 t[8][256];
};

// Closed form of eight shift steps for polynomial 0x1021, so no bit loop is needed. For i = 1, z
// is 1 and the entry is 1 ^ 0x20 ^ 0x1000 = 0x1021.
constexpr u16 tableEntry(u32 i) {
    const u32 z = (i ^ (i >> 4)) & 0xFFu;
    return static_cast<u16>((z ^ (z << 5) ^ (z << 12)) & 0xFFFFu);
}

constexpr CrcTables buildTables() {
    CrcTables c{};
    for (u32 i = 0; i < 256; ++i) c.t[0][i] = tableEntry(i);
    // t[k][i]: the value of byte i followed by k zero bytes.
    for (u32 k = 1; k < 8; ++k)
        for (u32 i = 0; i < 256; ++i) {
            const u16 prev = c.t[k - 1][i];
            // Runs one more zero byte through the CRC. For k = 1, i = 1: prev is 0x1021, so 0x2100
            // ^ t[0][0x10] (0x1231) gives 0x3331.
            c.t[k][i] = static_cast<u16>((prev << 8) ^ c.t[0][prev >> 8]);
        }
    return c;
}

// constinit makes the tables ready before any dynamic initialiser runs; they are not const because
// MakeCRCTable writes to them.
constinit CrcTables gCrc = buildTables();

}  // namespace

// Rewrites t[0] with the values it already holds. The other seven tables derive from t[0] and stay
// valid only while both use tableEntry.
void MakeCRCTable() {
    for (u32 i = 0; i < 256; ++i) gCrc.t[0][i] = tableEntry(i);
}

u16 UpDateCRC_BYTE(u16 OldCRC, u8 bData) {
    return static_cast<u16>((OldCRC << 8) ^ gCrc.t[0][((OldCRC >> 8) ^ bData) & 0xFFu]);
}

u16 crc16Table(const u8* data, u32 n, u16 crc) {
    for (u32 i = 0; i < n; ++i) crc = static_cast<u16>((crc << 8) ^ gCrc.t[0][((crc >> 8) ^ data[i]) & 0xFFu]);
    return crc;
}

// Blocks of eight go through the sliced tables and the 0 to 7 bytes left over through crc16Table.
// With n = 20 that is two blocks and four single bytes.
u16 crc16Sliced(const u8* data, u32 n, u16 crc) {
    const auto& t = gCrc.t;
    while (n >= 8) {
        // The running value folds into the first two bytes of the block.
        const u32 b0 = data[0] ^ (crc >> 8);
        const u32 b1 = data[1] ^ (crc & 0xFFu);
        // A byte's table number is the count of bytes after it in the block: data[0] has seven
        // behind it, hence t[7], and data[7] has none, hence t[0].
        crc = static_cast<u16>(t[7][b0] ^ t[6][b1] ^ t[5][data[2]] ^ t[4][data[3]] ^ t[3][data[4]] ^
                               t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]]);
        data += 8;
        n -= 8;
    }
    return crc16Table(data, n, crc);
}

// The ten size bits can say up to 1,023, so the upper bound keeps the read inside the buffer; the
// lower one keeps size - 2 from wrapping.
u16 CalcCRCFrame(const TS_FRAME* pFrame) {
    const u32 size = frameSize(pFrame->Bytes);
    if (size < 3 || size > kFrameMaxBytes) return 0;
    return crc16Sliced(pFrame->Bytes + 2, size - 2);
}

bool CheckCRCFrame(const TS_FRAME* pFrame) {
    const u32 size = frameSize(pFrame->Bytes);
    // Repeated here because CalcCRCFrame answers 0 for a bad size, which would match a stored Crc
    // of 0 and let such a frame pass.
    if (size < 3 || size > kFrameMaxBytes) return false;
    return frameCrc(pFrame->Bytes) == CalcCRCFrame(pFrame);
}

// Call it last: the CRC covers the size word, Seq, Ack and all that follows, so changing any of
// them afterwards means sealing again.
void sealFrame(TS_FRAME* pFrame) { framePutU16(pFrame->Bytes, CalcCRCFrame(pFrame)); }

// Example: 10 bytes give n = 4 (port, command, two payload bytes); the length word becomes 6 and
// the size 13. The stored Crc is not renewed, so the CRC must be checked before this call, and a
// second call would shift the data again.
void convertFrameV1(TS_FRAME* pFrame) {
    u8* f = pFrame->Bytes;
    const u32 size = frameSize(f);
    const u32 n = size > kFrameHeaderBytesV1 ? size - kFrameHeaderBytesV1 : 0;
    if (size > kFrameMaxV1Bytes) return;  // the caller refuses such a frame
    u32 newSize = kFrameHeaderBytes;
    if (n > 0) {
        // Data moves up by 3; memmove keeps the overlap right.
        std::memmove(f + kFramePortOffset, f + kFramePortOffsetV1, n);
        framePutU16(f + kFrameDataOffset, static_cast<u16>(n + 2));
        newSize = size + 3;
    }
    // Must follow the move, since offset 6 held the version 1 port byte. The version bits stay 1
    // after conversion.
    frameSetInst(f, 0);
    frameSetWord(f, newSize, frameVer(f), frameKind(f));
}

// The result starts as event 3, so each early return reports a bad frame. The tests run in order:
// each one makes the reads after it meaningful.
RxCheck checkReceivedFrame(TS_FRAME* pFrame, u8 ourVersion) {
    u8* f = pFrame->Bytes;
    RxCheck r;
    r.kind = frameKind(f);
    if (!CheckCRCFrame(pFrame)) return r;
    const u8 ver = frameVer(f);
    if (ver == 0) return r;  // no version of the table: a bad frame
    u32 size = frameSize(f);
    // Ensures the frame really contains an Inst byte before it is read: 6 bytes are enough for
    // version 1, the others need 7.
    if (size < frameHeaderBytes(ver)) return r;
    if (ver > ourVersion) {
        // Another layout may follow; only the instance byte is looked at.
        if (ver != 1 && frameInst(f) >= kFrameMaxInst) return r;
        r.event = kRxHigherVer;
        r.goodBytes = size;
        return r;
    }
    if (ver == 1) {
        // convertFrameV1 leaves a frame above 1,003 bytes untouched, and the tests below would
        // then read it in the wrong layout.
        if (size > kFrameMaxV1Bytes) return r;
        convertFrameV1(pFrame);
        // Conversion changed the size word, and the length test and goodBytes need the new size.
        size = frameSize(f);
    }
    if (frameInst(f) >= kFrameMaxInst) return r;
    if (r.kind == fk_data) {
        // With at least 11 bytes, a matching length word is at least 4, so len - 4 below cannot
        // wrap. A version 1 data frame therefore needs 8 bytes as sent.
        if (size < kFramePayloadOffset) return r;
        const u32 len = frameDataLength(f);
        if (len != size - kFrameHeaderBytes || len - 4 > kFrameMaxPayload) return r;
        if (framePort(f) >= kFrameMaxInst) return r;
    }
    // The kind is not tested here: kinds 5 to 7 also arrive as event 1, with r.kind telling them
    // apart.
    r.event = kRxFrameArr;
    r.goodBytes = size;
    return r;
}

// ---- frame lines --------------------------------------------------------------------

namespace {

// Indexed by the command byte. Names are padded to nine characters so that the Seq columns line
// up, also with the "DL ack" and "DL nack" lines.
const char* const kChanCommandNames[10] = {"ch_null  ", "ch_data  ", "ch_open  ", "ch_close ",
                                           "ch_ack   ", "ch_nack  ", "ch_wt_rst", "ch_op_ack",
                                           "ch_cl_ack", "ch_settmo"};

// Remote-service and memory opcodes; the two numbers that have no service of
// their own (32, 42) read "nullo" like the other unused ones.
const char* const kServiceNames[44] = {
    "OPCODE_NULL", "MEM_READ", "MEM_WRITE", "MEM_SET", "MEM_RES", "INIT_CN_SIGNAL",
    "FORMAT_SHARED_MEMORY", "INC_SYSTEM_ERROR_MESSAGE", "GET_DEFCN_INFO", "READ_SOFTKEY",
    "RESET_CPU", "MEM_LN_READ", "MEM_LN_WRITE", "MEM_IO_READ", "MEM_IO_WRITE", "nullo", "nullo",
    "nullo", "nullo", "READ_LRB_JUMPER", "GET_NUM_IO", "GET_IO_INFO", "CHANGE_DEBUG_CHANNEL",
    "READ_CN_INFO", "CHECK_HOST_CONNECTION", "READ_PERMISSION", "SHUTDOWN_CN",
    "CHECK_SHUTDOWN_CN", "WRITE_PERMISSION", "nullo", "MEM_MULTIREAD", "MEM_MULTIWRITE", "nullo",
    "MEM_MULTIMOVE", "MEM_MOVE", "READ_SCRIPTLINE", "WRITE_SCRIPTLINE", "MEM_LN_BUFREAD",
    "SAVE_CHSUM_VARS", "nullo", "MEM_LN_BUFWRITE", "GET_DEFCN_PATH", "nullo", "SET_SYSTIME"};

const char* const kFileNames[31] = {
    "FILE_NULL", "FILE_CREATE", "FILE_WRITE", "FILE_READ", "FILE_CLOSE", "FILE_DELETE",
    "FILE_FINDFIRST", "FILE_FINDNEXT", "FILE_FINDCLOSE", "FILE_GETLASTERROR", "FILE_RENAME",
    "FILE_GETLOGICALDRIVES", "FILE_CREATEDIRECTORY", "FILE_REMOVEDIRECTORY",
    "FILE_GETCURRENTDIRECTORY", "FILE_SETCURRENTDIRECTORY", "FILE_GETFILEATTRIBUTES",
    "FILE_SETFILEATTRIBUTES", "FILE_GETFILETIME", "FILE_SETFILETIME", "FILE_FORMAT",
    "FILE_GETDISKFREESPACE", "FILE_GETDRIVETYPE", "FILE_GETFILESIZE", "FILE_GETFULLPATHNAME",
    "FILE_SETMANUALSYNCMODE", "FILE_FORCESYNC", "FILE_REFIND", "FILE_CLOSEFILESYSTEM",
    "FILE_SAVE_DISK", "FILE_RESTORE_DISK"};

const char* const kFlashNames[11] = {"PROG_FLASH_NULL", "GET_MEMORY_AMOUNT", "GET_SIMM_INFO",
                                     "KBLOCK_ERASE", "KERASE_FLASH", "KPROGRAM_FLASH",
                                     "KREAD_FLASH", "KGET_BIOSEXT_ADDRESS", "KGET_LOADER_ADDRESS",
                                     "KGET_UI_ADDRESS", "KGET_LAST_ERROR"};

// N comes from the table itself, so the bound follows its length. A value past the end reads as
// entry 0: command 12 prints as ch_null. Each entry must be set, as the result goes to %s.
template <size_t N>
const char* nameOf(const char* const (&table)[N], u32 value) {
    return table[value < N ? value : 0];
}

// snprintf returns the length the full text would have had. A 90-character line in a 64-byte
// buffer is thus reported as 63. outBytes must not be 0, or outBytes - 1 wraps.
u32 clampLen(int n, u32 outBytes) {
    if (n < 0) return 0;
    return static_cast<u32>(n) < outBytes ? static_cast<u32>(n) : outBytes - 1;
}

}  // namespace

u32 formatFrameLine(char* out, u32 outBytes, u32 Type, const TS_FRAME* pFrame, u32 tickMs) {
    if (out == nullptr || outBytes == 0) return 0;
    out[0] = 0;
    const u8* f = pFrame->Bytes;
    const u8 kind = frameKind(f);
    // DumpFrame takes the 0 as a sign to skip the frame altogether, so such a frame does not reach
    // the raw-frame log either.
    if (kind > fk_conn_nak) return 0;
    char head[96];
    char port[8];
    if (kind == fk_data)
        std::snprintf(port, sizeof port, "(%2.2d),", framePort(f));
    else
        std::snprintf(port, sizeof port, "(  ),");
    // The tick count splits into hours, minutes, seconds and milliseconds: 3,723,004 prints as "
    // 1:02:03.004".
    std::snprintf(head, sizeof head, "T=%2d:%2.2d:%2.2d.%3.3d, CH=%2.2d%s%s", tickMs / 3600000u,
                  (tickMs / 60000u) % 60u, (tickMs / 1000u) % 60u, tickMs % 1000u, frameInst(f), port,
                  Type == 1 ? " TX" : " RX");
    int n = 0;
    switch (kind) {
    case fk_data: {
        const u32 cmd = frameCommand(f);
        char op[48] = "";
        // Only for command 1 is the first payload byte shown as an opcode. The channel picks the
        // name table: opcode 3 reads FILE_READ on channel 1 but MEM_SET on channel 0, and on
        // channel 7 it prints as COMMAND 3.
        if (cmd == 1) {
            const u32 ch = frameInst(f);
            const u32 code = frameOpcode(f);
            if (ch == 0 || (ch >= 41 && ch <= 59))
                std::snprintf(op, sizeof op, ", %s", nameOf(kServiceNames, code));
            else if (ch == 1)
                std::snprintf(op, sizeof op, ", %s", nameOf(kFileNames, code));
            else if (ch == 5)
                std::snprintf(op, sizeof op, ", %s", nameOf(kFlashNames, code));
            else
                std::snprintf(op, sizeof op, ", COMMAND %X", code);
        }
        n = std::snprintf(out, outBytes, "\r\n%s %s, Seq=%3.3d, Ack=%3.3d%s", head,
                          nameOf(kChanCommandNames, cmd), frameSeq(f), frameAck(f), op);
        break;
    }
    case fk_ack:
        n = std::snprintf(out, outBytes, "\r\n%s DL ack   , Seq=%3.3d, Ack=%3.3d", head, frameSeq(f), frameAck(f));
        break;
    case fk_nak:
        n = std::snprintf(out, outBytes, "\r\n%s DL nack  , Seq=%3.3d, Ack=%3.3d", head, frameSeq(f), frameAck(f));
        break;
    case fk_sync:
        n = std::snprintf(out, outBytes, "\r\n%s DL sync", head);
        break;
    // Only fk_conn_nak gets here, as higher kinds returned at the top.
    default:
        n = std::snprintf(out, outBytes, "\r\n%s conn_nak", head);
        break;
    }
    return clampLen(n, outBytes);
}
