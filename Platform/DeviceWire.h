// How a user-mode handle of a kernel device reaches the driver that serves it.
// A driver runs inside a driver host process (one per started service); every
// symbolic link "\DosDevices\<Name>" it creates is a local stream socket of the
// namespace, and every CreateFile of "\\.\<Name>" is one connection to it. The
// connection carries the requests of that handle one at a time, each answered
// before the next is sent.
//
// Callers: the Win32 stand-in (CreateFile/ReadFile/WriteFile/CloseHandle of a
// device path, the client side) and the driver host (the server side), the
// service-control emulation (start handshake, stop).
// Never: carry a request longer than kMaxRequestBytes; leave a reply without
// its header; trust a length field before checking it against the limit.
//
// Conversation on one connection:
//  1. The client connects; the host runs IRP_MJ_CREATE for a new file object
//     and sends one DevReply (status, information 0, no data). A status other
//     than 0 closes the connection (CreateFile fails).
//  2. For each ReadFile/WriteFile the client sends a DevRequest (+ `length`
//     data bytes for a write); the host runs IRP_MJ_READ or IRP_MJ_WRITE with
//     a system buffer of `length` bytes and answers with a DevReply (+
//     `dataBytes` bytes for a read: the first `information` bytes of the
//     buffer).
//  3. The client closes the socket (CloseHandle or process end); the host runs
//     IRP_MJ_CLEANUP and IRP_MJ_CLOSE for that file object.
// A malformed header (bad magic, a major function other than READ or WRITE, a
// length over the limit) ends the connection as in step 3.
#pragma once

#include "NxTypes.h"

#include <string>
#include <string_view>

namespace DevWire {

constexpr u32 kRequestMagic = 0x4E584451u;  // "QDXN"
constexpr u32 kReplyMagic = 0x4E584452u;    // "RDXN"
constexpr u32 kMaxRequestBytes = 64 * 1024;

// Major function codes of the requests (the NT numbering).
constexpr u32 kMjCreate = 0x00;
constexpr u32 kMjClose = 0x02;
constexpr u32 kMjRead = 0x03;
constexpr u32 kMjWrite = 0x04;
constexpr u32 kMjDeviceControl = 0x0E;
constexpr u32 kMjCleanup = 0x12;

struct DevRequest {
    u32 magic;     // kRequestMagic
    u32 major;     // kMjRead or kMjWrite
    u32 length;    // buffer length of the request (<= kMaxRequestBytes)
    u32 reserved;  // 0
};
static_assert(sizeof(DevRequest) == 16);

struct DevReply {
    u32 magic;        // kReplyMagic
    u32 status;       // NTSTATUS of the completed request
    u32 information;  // Information of the completed request
    u32 dataBytes;    // bytes that follow (reads: min(information, length))
};
static_assert(sizeof(DevReply) == 16);

// The socket address of a device link of this namespace: the abstract local
// socket name "nx.<NX_NS>.dev.<name>", the name lower-cased ("NxCom" and
// "NXCOM" are one device, as on the system the drivers came from).
std::string socketName(std::string_view ns, std::string_view linkName);

// ---- driver host start handshake (the service-control emulation) ----------
// The host program is started as
//     nxdrvhost --service <ServiceName> --image <driver file> --status-fd <fd>
// It loads the image, calls DriverEntry and writes one line to the status fd:
// "<ntstatus in decimal>\n". Status 0: the host keeps serving until SIGTERM,
// then runs the driver's unload routine (requests still in flight end
// through the driver's stop flag and complete before the host ends) and
// exits 0. Any other status: the host exits 1 at once.
constexpr const char* kHostProgram = "nxdrvhost";

}  // namespace DevWire
