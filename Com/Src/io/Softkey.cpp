// The operator-panel keys: the process's copy of the 16 x 8 key matrix,
// refreshed on every query from wherever the keyboard is reachable (the CN's
// READ_SOFTKEY service when this PC has no board, the keyboard driver NxKbd on
// NT-family systems, the memory-key device before NT), the exported key
// queries, the filter mask of the memory-key device, and the opening and
// closing of the process's keyboard device.
//
// Callers: process attach and detach (InstallSoftKey, ReleaseSoftKey, once),
// any thread's key query (GetKeyVal, ReadPPGKey, GetMatrix), the LRB inputs
// thread (GetKeyVal(4) and the analog samples, every 20 ms).
//
// Invariants:
//  1. The device handle is shared by every thread of the process: each
//     request on it, and its closing, runs under gKbdLock, so a request never
//     meets a closed or reused handle and the requests of two threads never
//     interleave.
//  2. A key read that fails or is short leaves the rows as they were: it is
//     read into a buffer of its own and copied only when complete.
//  3. SoftkeyArray is written and read a byte at a time with relaxed
//     atomics: a concurrent query may see a row updated in between, never a
//     torn byte.
// Never: fail a key query (a keyboard that cannot be read leaves the last
// rows); install the driver service anywhere but in InstallSoftKey (process
// attach, before any other thread of the process uses the device).
#include "Softkey.h"

#include "Edge.h"
#include "ComInternal.h"
#include "Files.h"
#include "Hardware.h"
#include "NxCom3x.h"
#include "NxErrors.h"
#include "Win32.h"

#include <atomic>
#include <cstring>
#include <mutex>

u8 SoftkeyArray[kSoftkeyRows] = {};
char KbdDriverLocation[260] = {};

const ExportName kSoftkeyExports[] = {
    NX_EXPORT_CALL(GetKeyVal, 4),
    NX_EXPORT_CALL(ReadPPGKey, 0),
    NX_EXPORT_CALL(GetMatrix, 4),
    NX_EXPORT_CALL(GetWinFilters, 4),
    NX_EXPORT_CALL(SetWinFilters, 4),
};
const u32 kNumSoftkeyExports = sizeof kSoftkeyExports / sizeof kSoftkeyExports[0];

namespace {

constexpr char kKbdDevicePath[] = "\\\\.\\NxKbd";
constexpr char kKbdDriverName[] = "NxKbd";
constexpr u32 kMemKeyRow = 1;
constexpr u32 kMemKeySetFilter = 2;
constexpr u32 kMemKeyGetFilter = 4;

enum class KbdKind : u8 { kNone, kDriver, kMemKey };

std::mutex gKbdLock;                 // guards hCVxDMem and gKind (invariant 1)
Win::Handle hCVxDMem = nullptr;      // the keyboard driver's handle; null = INVALID_HANDLE_VALUE
KbdKind gKind = KbdKind::kNone;      // what this process has open

void storeRow(u32 r, u8 v) { std::atomic_ref<u8>(SoftkeyArray[r]).store(v, std::memory_order_relaxed); }
u8 loadRow(u32 r) { return std::atomic_ref<u8>(SoftkeyArray[r]).load(std::memory_order_relaxed); }

void clearRows() {
    for (u32 r = 0; r < kSoftkeyRows; ++r) storeRow(r, 0);
}

// The row named by a one-hot mask (1, 2, 4, 8, 16 for rows 0 to 4).
u8 keyRow(u8 mask) {
    u32 r = 0;
    while (mask > 1) {
        mask >>= 1;
        ++r;
    }
    return loadRow(r);
}

Win::Handle openKbdDriver() {
    return Win::createDeviceFile(kKbdDevicePath, Win::kGenericRead, 0, Win::kOpenExisting, Win::kFileFlagOverlapped);
}

// Reads exactly `bytes` bytes from the keyboard driver; false otherwise.
bool driverRead(void* out, u32 bytes) {
    if (gKind != KbdKind::kDriver || hCVxDMem == nullptr) return false;
    u32 done = 0;
    return Win::readDeviceFile(hCVxDMem, out, bytes, &done, nullptr) && done == bytes;
}

void closeLocked() {
    if (hCVxDMem) Win::closeHandle(hCVxDMem);
    hCVxDMem = nullptr;
    gKind = KbdKind::kNone;
}

u8 lrbBoardType() { return gProc.PRam ? gProc.PRam->bLRBId : 15; }

}  // namespace

SoftkeySource softkeySourceFor(u32 channelType, u8 boardType) {
    if (channelType > 9) return SoftkeySource::kNone;
    switch (channelType) {
    case 1: case 4: case 5: case 7: case 8: case 9:
        if (boardType != 2 && boardType != 3 && boardType != 10 && boardType != 11) return SoftkeySource::kRemote;
        return SoftkeySource::kLocal;
    default:
        return SoftkeySource::kLocal;
    }
}

void RefreshSoftkeyArray() {
    switch (softkeySourceFor(gProc.PrivateCOM_ComunicationChannel, lrbBoardType())) {
    case SoftkeySource::kNone:
        return;
    case SoftkeySource::kRemote: {
        u8 rows[kSoftkeyRows];
        if (ReadRemoteSoftkey(rows) == 0)
            for (u32 r = 0; r < kSoftkeyRows; ++r) storeRow(r, rows[r]);
        return;
    }
    case SoftkeySource::kLocal:
        break;
    }
    std::lock_guard<std::mutex> g(gKbdLock);
    if (gKind == KbdKind::kDriver) {
        u8 rows[kSoftkeyRows];
        if (driverRead(rows, kSoftkeyRows))
            for (u32 r = 0; r < kSoftkeyRows; ++r) storeRow(r, rows[r]);
    } else if (gKind == KbdKind::kMemKey) {
        for (u32 r = 0; r < kSoftkeyRows; ++r) {
            u32 value = 0;
            if (Hw::memKeyCall(kMemKeyRow, r, &value, nullptr)) storeRow(r, static_cast<u8>(value));
        }
    }
}

bool kbdDeviceOpen() {
    std::lock_guard<std::mutex> g(gKbdLock);
    return gKind != KbdKind::kNone;
}

bool kbdReadAnalogSamples(u16 samples[2]) {
    u8 b[4];
    {
        std::lock_guard<std::mutex> g(gKbdLock);
        if (!driverRead(b, sizeof b)) return false;
    }
    samples[0] = static_cast<u16>(b[0] | b[1] << 8);
    samples[1] = static_cast<u16>(b[2] | b[3] << 8);
    return true;
}

bool kbdReadBoardType(u8* type) {
    Win::Handle h = openKbdDriver();
    if (h == nullptr) return false;
    u8 b = 0;
    u32 done = 0;
    const bool ok = Win::readDeviceFile(h, &b, 1, &done, nullptr) && done == 1;
    Win::closeHandle(h);
    if (ok && type) *type = b;
    return ok;
}

u32 InstallSoftKey() {
    std::lock_guard<std::mutex> g(gKbdLock);
    closeLocked();
    clearRows();
    if (CheckWinXP()) {
        Win::Handle h = openKbdDriver();
        if (h == nullptr) {
            if (Win::lastError() != Win::kErrorFileNotFound) return kErrInitLrbError;
            if (!SetupDriverName(kKbdDriverName, KbdDriverLocation)) return kErrInitLrbError;
            if (!ManageDriver(kKbdDriverName, KbdDriverLocation, DRIVER_FUNC_INSTALL)) {
                ManageDriver(kKbdDriverName, KbdDriverLocation, DRIVER_FUNC_REMOVE);
                return kErrInitLrbError;
            }
            h = openKbdDriver();
            if (h == nullptr) return kErrInitLrbError;
        }
        hCVxDMem = h;
        gKind = KbdKind::kDriver;
        return 0;
    }
    if (!Hw::memKeyPresent()) return kErrInitLrbError;
    gKind = KbdKind::kMemKey;
    return 0;
}

void ReleaseSoftKey() {
    std::lock_guard<std::mutex> g(gKbdLock);
    closeLocked();
}

NXAPI uint16_t GetKeyVal(uint8_t nKey) {
    return edgeValue(0, [&]() -> uint16_t {
        RefreshSoftkeyArray();
        switch (nKey) {
        case 1: return static_cast<u16>(keyRow(1) << 8 | keyRow(2));
        case 2: return static_cast<u16>(keyRow(8) << 8 | keyRow(4));
        case 4: return keyRow(16);
        default: return 0;
        }
    });
}

NXAPI uint8_t ReadPPGKey(void) {
    return edgeValue(0, [&]() -> uint8_t {
        RefreshSoftkeyArray();
        return keyRow(16) & 0xF0;
    });
}

NXAPI void GetMatrix(uint8_t* matrix) {
    edgeVoid([&] {
        RefreshSoftkeyArray();
        if (matrix == nullptr) return;
        for (u32 r = 0; r < kSoftkeyRows; ++r) {
            const u8 row = loadRow(r);
            for (u32 k = 0; k < 8; ++k) matrix[8 * r + k] = (row >> k) & 1;
        }
    });
}

NXAPI int32_t GetWinFilters(uint32_t* mask) {
    return edgeValue(0, [&]() -> int32_t {
        std::lock_guard<std::mutex> g(gKbdLock);
        if (gKind != KbdKind::kMemKey) return 0;  // the keyboard driver has no device control
        u32 value = 0, status = 0;
        if (!Hw::memKeyCall(kMemKeyGetFilter, 0, &value, &status) || status != Hw::kMemKeyStatusOk) return 0;
        if (mask) *mask = value & 15;
        return 1;
    });
}

NXAPI int32_t SetWinFilters(uint32_t mask) {
    return edgeValue(0, [&]() -> int32_t {
        std::lock_guard<std::mutex> g(gKbdLock);
        if (gKind != KbdKind::kMemKey) return 0;
        u32 value = 0, status = 0;
        if (!Hw::memKeyCall(kMemKeySetFilter, mask & 15, &value, &status)) return 0;
        return status == Hw::kMemKeyStatusOk ? 1 : 0;
    });
}
