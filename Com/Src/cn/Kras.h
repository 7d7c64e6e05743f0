// The CN's remote services on channel 0: the request and reply packet, the
// opcode numbers, and the two request functions every service call goes
// through (Kras.cpp). Every module that asks the CN for a service (the
// definition installation, the checksum saver, the system-error ring, the I/O
// table, the panel keys) calls RemoteService or RemoteMemService and nothing
// below them.
//
// Callers: any thread of any process; one request is outstanding at a time on
// channel 0 (the channel lock serialises them).
// Never: return 4208 (a link reset reopens channel 0 and repeats the
// exchange); copy more than the caller's maximum.
#pragma once

#include "ExportName.h"

#include "ComInternal.h"

// RemoteServicePacket: payload of a ch_data packet on channel 0.
//   byte 0 OpCode, byte 1 Flags (reply: bit 7 = error), bytes 2.. Data
//   (at most 993 bytes; an error reply carries the u32 code in bytes 2-5).
constexpr u32 kServiceHeaderBytes = 2;
constexpr u32 kServiceMaxPacketBytes = 995;
constexpr u32 kServiceMaxDataBytes = kServiceMaxPacketBytes - kServiceHeaderBytes;
constexpr u8 kServiceErrorFlag = 0x80;
constexpr u32 kServiceTimeoutMs = 100000;
constexpr u32 kResetCpuTimeoutMs = 5000;
// The request count of channel 0 as the channel server opens it.
constexpr u32 kKrasInstallRequests = 60;

enum KrasOpCode : u8 {
    INIT_CN_SIGNAL = 5,
    FORMAT_SHARED_MEMORY = 6,
    INC_SYSTEM_ERROR_MESSAGE = 7,
    GET_DEFCN_INFO = 8,
    READ_SOFTKEY = 9,
    RESET_CPU = 10,
    MEM_LN_READ = 11,
    MEM_LN_WRITE = 12,
    MEM_IO_READ = 13,
    MEM_IO_WRITE = 14,
    READ_LRB_JUMPER = 19,
    GET_NUM_IO = 20,
    GET_IO_INFO = 21,
    CHANGE_DEBUG_CHANNEL = 22,
    READ_CN_INFO = 23,
    CHECK_HOST_CONNECTION = 24,
    READ_PERMISSION = 25,
    SHUTDOWN_CN = 26,
    CHECK_SHUTDOWN_CN = 27,
    WRITE_PERMISSION = 28,
    READ_SCRIPTLINE = 35,
    WRITE_SCRIPTLINE = 36,
    MEM_LN_BUFREAD = 37,
    SAVE_CHSUM_VARS = 38,
    MEM_LN_BUFWRITE = 40,
    GET_DEFCN_PATH = 41,
    SET_SYSTIME = 43,
};

// One service exchange: sends length bytes of request data with opCode and
// waits up to timeoutMs for the reply (0: the opcode's own time-out, 0xFFFFFFFF:
// no limit). With a good reply, min(maximum, reply
// data length) bytes go to reply and *replyLength (when not null) gets the
// reply's own data length; an error reply gives the CN's code (4189 when it
// is shorter than a code or carries 0) and leaves reply untouched.
// 4183 when channel 0 is not open; 4102 on time-out.
u32 RemoteService(u8 opCode, const void* request, u32 length, void* reply, u32 maximum,
                  u32 timeoutMs, u32* replyLength = nullptr);

// A memory or port service (MEM_LN_*, MEM_IO_*): address and size, and for
// the writes the bytes; a read's reply (at most size bytes) goes to data.
u32 RemoteMemService(u8 opCode, u32 address, u32 size, void* data);

// The check of one reply payload (pure, no lock, no packet): payload is the
// reply's bytes (OpCode, Flags, data), length their count. An error reply
// gives its u32 code (4189 when it is shorter than a code or carries 0); a
// payload shorter than its head gives 4189. On success min(maximum, data
// length) bytes go to reply (when not null), *copied gets that count and
// *dataLength the reply's own data length. On failure nothing is written.
u32 decodeServiceReply(const u8* payload, u32 length, void* reply, u32 maximum, u32* dataLength,
                       u32* copied);

// The request time-out of an opcode (RESET_CPU 5,000 ms, every other 100,000).
u32 serviceTimeoutMs(u8 opCode);

// The time FormatShared waits for the CN to answer again after the format
// (30,000 ms). Tests shorten it; 0 restores the default.
void setFormatSharedBudgetMs(u32 ms);

// The decorated name of every service export ("_KRasRead@12": underscore,
// name, "@" and the bytes of the arguments), in one table.
extern const ExportName kKrasExports[];
extern const u32 kNumKrasExports;
