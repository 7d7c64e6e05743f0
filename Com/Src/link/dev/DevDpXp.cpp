// The board link through the NxCom driver ("XP Redir Driver", channel types
// 6 and 9): whole data-link frames handed to the driver with ReadFile and
// WriteFile on "\\.\NxCom"; the driver runs the mailbox, FPGA or parallel
// protocol. One Driver record, DriverDPXP, in the transport table at 6 and 9
// (choosing 9 makes the data link write 512 and 300 into it).
//
// Callers: the data-link engine through the record's slots: DevInit in every
// process that uses the link (each opens its own handle), DevOpen and
// DevClose in the channel server, DevCtrl / DevRead / DevWrite in the polled
// steps (any thread, always under the global lock). Codes: 0, 4142 (the
// device cannot be opened or installed), 4103 (close failed), 4214 (read),
// 4215 (write).
//
// A missing device (open error 2) is installed from NxCom.sys in the working
// directory as a demand-start service and started; when that fails the
// service is stopped and removed again. Any other open error, or a missing
// driver file, gives 4142 without touching the service manager.
//
// Invariants:
//  1. DevInfo is 1 exactly while this process holds the device open.
//  2. RxFrameFull is 1 while a frame read from the driver waits for DevRead;
//     DevCtrl never reads over it.
//  3. TxFrameFull is 1 only inside a write: a second write meanwhile fails.
//  4. A write never reads past the 1,006-byte frame: a FrameSize above 1,006
//     is refused (4215) with nothing sent.
//  5. A frame whose FrameSize is 6 (a version-1 frame without data: its acks
//     and syncs) goes to the driver as 7 bytes, its size field still saying
//     6 and the seventh byte 0. The driver takes every write shorter than 7
//     bytes for its board-type probe and never sends it, so without this a
//     version-1 link could never synchronise over the board; the CN reads
//     FrameSize 6 and ignores the padding. The caller is told 6 bytes.
// Never: wait for the driver longer than it takes to complete one request
// (reads of a mailbox return at once, writes give up after 50 ms).
#include "ComInternal.h"
#include "DataLink.h"
#include "Files.h"
#include "NxCom3x.h"
#include "NxErrors.h"
#include "Win32.h"

#include <cstring>

namespace {

constexpr char kDeviceName[] = "NxCom";
constexpr char kDevicePath[] = "\\\\.\\NxCom";
constexpr u32 kProbeBytes = 6;          // FrameSize of a version-1 frame without data
constexpr u32 kShortestSentFrame = 7;   // shorter writes are the driver's probe

struct DpxpState {
    Win::Handle hDevice = nullptr;   // "\\.\NxCom", null when closed
    TS_FRAME RxFrame{};
    u8 RxFrameFull = 0;
    u32 ReadedByte = 0;
    TS_FRAME TxFrame{};
    u8 TxFrameFull = 0;
    u32 WrittenByte = 0;
    char driverLocation[DRIVER_NAME_MAX_PATH] = {};
};
DpxpState& st() {
    static DpxpState s;
    return s;
}

Win::Handle openDevice() {
    return Win::createDeviceFile(kDevicePath, Win::kGenericRead | Win::kGenericWrite, 0, Win::kOpenExisting,
                                 Win::kFileFlagOverlapped);
}

void clearFrames(DpxpState& s) {
    s.RxFrameFull = 0;
    s.TxFrameFull = 0;
    s.ReadedByte = 0;
    s.WrittenByte = 0;
}

u32 DPInit(Driver* self) {
    DpxpState& s = st();
    self->DevInfo = 0;
    if (s.hDevice != nullptr) {   // a second set-up without a close: start afresh
        Win::closeHandle(s.hDevice);
        s.hDevice = nullptr;
    }
    Win::Handle h = openDevice();
    if (h == nullptr) {
        if (Win::lastError() != Win::kErrorFileNotFound) return kErrInitLrbError;
        if (!SetupDriverName(kDeviceName, s.driverLocation)) return kErrInitLrbError;
        if (!ManageDriver(kDeviceName, s.driverLocation, DRIVER_FUNC_INSTALL)) {
            ManageDriver(kDeviceName, s.driverLocation, DRIVER_FUNC_REMOVE);
            return kErrInitLrbError;
        }
        h = openDevice();
        if (h == nullptr) return kErrInitLrbError;
    }
    s.hDevice = h;
    self->DevInfo = 1;
    return 0;
}

u32 DPOpen(Driver*) {
    clearFrames(st());
    return 0;
}

u32 DPClose(Driver* self) {
    DpxpState& s = st();
    self->DevInfo = 0;
    clearFrames(s);
    u32 result = 0;
    if (s.hDevice != nullptr) {
        if (!Win::closeHandle(s.hDevice)) result = kErrComGenError;
        s.hDevice = nullptr;
    }
    return result;
}

u32 DPCtrl(Driver*, i32* pbCheckTimeout) {
    if (pbCheckTimeout) *pbCheckTimeout = 1;
    DpxpState& s = st();
    if (s.hDevice == nullptr) return 0;
    if (!s.RxFrameFull) {
        Win::Overlapped ov{};
        u32 n = 0;
        if (!Win::readDeviceFile(s.hDevice, s.RxFrame.Bytes, sizeof s.RxFrame.Bytes, &n, &ov)) return 0;
        s.ReadedByte = n;
        if (n != 0) s.RxFrameFull = 1;
    }
    return s.RxFrameFull;
}

u32 DPRead(Driver* self, TS_FRAME* pReceivedFrame, u32* pByteRead) {
    if (pByteRead) *pByteRead = 0;
    DpxpState& s = st();
    if (self->DevInfo == 0 || !s.RxFrameFull || pReceivedFrame == nullptr || pByteRead == nullptr)
        return kErrReadDatalinkChannelError;
    s.RxFrameFull = 0;
    if (s.ReadedByte == 0) return kErrReadDatalinkChannelError;
    std::memcpy(pReceivedFrame->Bytes, s.RxFrame.Bytes, sizeof s.RxFrame.Bytes);
    *pByteRead = s.ReadedByte;
    return 0;
}

u32 DPWrite(Driver* self, const TS_FRAME* pSentFrame, u32* pByteWrite) {
    if (pByteWrite) *pByteWrite = 0;
    DpxpState& s = st();
    if (self->DevInfo == 0 || s.TxFrameFull || s.hDevice == nullptr || pSentFrame == nullptr || pByteWrite == nullptr)
        return kErrWriteDatalinkChannelError;
    const u32 size = frameSize(pSentFrame->Bytes);
    if (size > sizeof s.TxFrame.Bytes) return kErrWriteDatalinkChannelError;
    s.TxFrameFull = 1;
    std::memcpy(s.TxFrame.Bytes, pSentFrame->Bytes, sizeof s.TxFrame.Bytes);
    u32 toWrite = size;
    if (size == kProbeBytes) {
        s.TxFrame.Bytes[kProbeBytes] = 0;
        toWrite = kShortestSentFrame;
    }
    Win::Overlapped ov{};
    u32 n = 0;
    const bool ok = Win::writeDeviceFile(s.hDevice, s.TxFrame.Bytes, toWrite, &n, &ov);
    s.TxFrameFull = 0;
    s.WrittenByte = n;
    if (!ok || n == 0) return kErrWriteDatalinkChannelError;
    *pByteWrite = (toWrite != size && n == toWrite) ? size : n;
    return 0;
}

}  // namespace

Driver DriverDPXP = makeDriver("XP Redir Driver", 0, 300, 995,
                               {.DevInit = DPInit, .DevOpen = DPOpen, .DevClose = DPClose,
                                .DevCtrl = DPCtrl, .DevRead = DPRead, .DevWrite = DPWrite});
