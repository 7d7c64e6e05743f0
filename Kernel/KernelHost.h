// The kernel stand-in seen from the side that runs drivers: loading a driver
// (an image file or an entry point linked into the program), the symbolic
// links it made, file objects opened through a link and the requests sent on
// them, and the unload. The driver host (nxdrvhost) serves these over the
// device sockets; tests and fuzz targets use them directly as an in-process
// bed, with the same file-object semantics (CREATE at open, CLEANUP + CLOSE
// at close).
//
// Callers: Kernel/DriverHost*.cpp, the driver tests, fuzz targets, benches.
// How often: one call per request of a device handle.
//
// Invariants:
//  1. A request holds its device object from dispatch to completion; a
//     deleted device (IoDeleteDevice, typically in the unload) takes no new
//     opens and no new requests (READ/WRITE answer STATUS_DELETE_PENDING,
//     CLEANUP/CLOSE only release the file object), and is freed when the
//     last request and the last file object on it are gone.
//  2. After the driver's unload routine has run, no request reaches the
//     driver any more; requests already inside it finish normally.
//  3. The buffer a driver sees is a system buffer of exactly the request's
//     length (null for length 0), zeroed for reads, so a driver reading past
//     it is a sanitizer finding, and only `information` bytes (at most the
//     length) come back.
// Never: call into a driver whose DriverEntry failed or whose unload ran;
// free a device object under a request.
#pragma once

#include "NtKernel.h"
#include "NxTypes.h"

#include <memory>
#include <string>
#include <vector>

namespace Kern {

struct DriverBlock;

// One loaded driver: its driver object, DriverEntry's status, the unload.
class LoadedDriver {
public:
    // dlopens `imagePath` (kept loaded for the life of the process), finds
    // DriverEntry and calls it. Null with *error set when the image cannot be
    // loaded or has no DriverEntry; otherwise *status is DriverEntry's result
    // (a failed entry leaves a driver object that only reports it).
    static std::unique_ptr<LoadedDriver> loadImage(const std::string& imagePath, const std::string& serviceName,
                                                   NTSTATUS* status, std::string* error);
    // The same for an entry point linked into this program.
    static std::unique_ptr<LoadedDriver> fromEntry(PDRIVER_INITIALIZE entry, const std::string& serviceName,
                                                   NTSTATUS* status);
    ~LoadedDriver();  // unloads (when DriverEntry succeeded and unload() was not called)
    LoadedDriver(const LoadedDriver&) = delete;
    LoadedDriver& operator=(const LoadedDriver&) = delete;

    PDRIVER_OBJECT driverObject();
    NTSTATUS entryStatus() const { return entryStatus_; }
    // Runs DriverUnload once (a driver without one is only marked unloaded).
    // Safe while requests are inside the driver on other threads.
    void unload();
    bool unloaded() const;

private:
    LoadedDriver();
    void runEntry(PDRIVER_INITIALIZE entry, const std::string& serviceName);

    DriverBlock* block_ = nullptr;  // the driver object; outlives this while devices remain
    NTSTATUS entryStatus_ = STATUS_UNSUCCESSFUL;
    std::wstring registryPath_;
};

// The DOS names of the symbolic links that now exist ("NxCom" for
// "\DosDevices\NxCom"), in creation order.
std::vector<std::string> symbolicLinks();

struct IoResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG_PTR information = 0;
};

// One open file object of a device reached through a symbolic link.
class DeviceFile {
public:
    // Resolves the link (case-insensitive; "NxCom", "\DosDevices\NxCom" and
    // "\??\NxCom" are one), creates a file object and runs IRP_MJ_CREATE.
    // Null with *status set when the link or its device is missing or the
    // driver refused the open.
    static std::unique_ptr<DeviceFile> open(const std::string& linkName, NTSTATUS* status);
    ~DeviceFile();  // close()
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    // IRP_MJ_READ with a `length`-byte system buffer; copies the first
    // min(information, length) bytes to `out` (which holds `length` bytes).
    IoResult read(void* out, u32 length);
    // IRP_MJ_WRITE of `length` bytes of `data`.
    IoResult write(const void* data, u32 length);
    // Any major function with a buffered request of `length` bytes (in and
    // out through `buffer`).
    IoResult request(u8 major, void* buffer, u32 length);
    // IRP_MJ_CLEANUP then IRP_MJ_CLOSE (once).
    void close();

    PFILE_OBJECT fileObject() { return file_; }
    PDEVICE_OBJECT deviceObject() { return device_; }

private:
    DeviceFile() = default;
    PFILE_OBJECT file_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    bool closed_ = false;
};

// ---- diagnostics (tests) -------------------------------------------------------

// Device objects created and not yet freed, in this process.
u32 liveDeviceObjects();
// Register accesses through an address that belongs to no live mapping
// (reads answered all ones, writes dropped), since the process started.
u64 unmappedRegisterAccesses();
// Live mappings of MmMapIoSpace.
u32 liveMappings();
// Requests now inside a driver's dispatch routines.
u32 requestsInFlight();
// System threads started and not yet ended.
u32 liveSystemThreads();

}  // namespace Kern
