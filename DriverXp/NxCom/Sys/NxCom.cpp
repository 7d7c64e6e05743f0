// NxCom: the legacy kernel driver that carries data-link frames between the
// communication library and the CN through the board: the FPGA board's
// mailbox (mode 1), the dual-port mailbox (mode 2) or the parallel port
// (mode 3), picked once at start from the hardware found. A read request
// returns one frame from the CN (0 bytes when none waits), a write request
// sends one; a write of fewer than 7 bytes is the board-type probe. Every
// request completes at once in the caller's thread; all waits are polls
// bounded in time and ended by the stop flag at unload.
//
// This file: DriverEntry (device, link, mapping, mode detection), the
// dispatch routines, the empty cancel-safe queue and the unload.
//
// Callers: the kernel (DriverEntry once, a dispatch per request of
// "\\.\NxCom"). How often: every polled data-link step of channel types 6
// and 9 reads (and may write) once.
// Never: touch the board other than through the kernel's register and port
// accessors; read or write past the request's buffer; send a frame of more
// than 1,006 bytes; wait without a bound.
#include "NxCom.h"

namespace {

PDEVICE_EXTENSION extOf(PDEVICE_OBJECT DeviceObject) {
    return static_cast<PDEVICE_EXTENSION>(DeviceObject->DeviceExtension);
}

NTSTATUS completeRequest(PIRP Irp, NTSTATUS status, ULONG_PTR information) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// ---- the cancel-safe queue (kept empty: every request completes at once) -----

VOID CsqInsertIrp(PIO_CSQ Csq, PIRP Irp) {
    PDEVICE_EXTENSION ext = CONTAINING_RECORD(Csq, DEVICE_EXTENSION, Csq);
    InsertTailList(&ext->RequestList, &Irp->Tail.Overlay.ListEntry);
}

VOID CsqRemoveIrp(PIO_CSQ Csq, PIRP Irp) {
    UNREFERENCED_PARAMETER(Csq);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
}

PIRP CsqPeekNextIrp(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext) {
    PDEVICE_EXTENSION ext = CONTAINING_RECORD(Csq, DEVICE_EXTENSION, Csq);
    PLIST_ENTRY head = &ext->RequestList;
    for (PLIST_ENTRY e = Irp ? Irp->Tail.Overlay.ListEntry.Flink : head->Flink; e != head; e = e->Flink) {
        PIRP next = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (PeekContext == nullptr || IoGetCurrentIrpStackLocation(next)->FileObject == PeekContext) return next;
    }
    return nullptr;
}

VOID CsqAcquireLock(PIO_CSQ Csq, PKIRQL Irql) {
    KeAcquireSpinLock(&CONTAINING_RECORD(Csq, DEVICE_EXTENSION, Csq)->RequestLock, Irql);
}

VOID CsqReleaseLock(PIO_CSQ Csq, KIRQL Irql) {
    KeReleaseSpinLock(&CONTAINING_RECORD(Csq, DEVICE_EXTENSION, Csq)->RequestLock, Irql);
}

VOID CsqCompleteCanceledIrp(PIO_CSQ Csq, PIRP Irp) {
    UNREFERENCED_PARAMETER(Csq);
    completeRequest(Irp, STATUS_CANCELLED, 0);
}

// ---- dispatch ---------------------------------------------------------------------

// CREATE and CLOSE: the transmit flag is reset, so a frame the CN has not
// taken yet is dropped when a handle opens or closes.
NTSTATUS NxComCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PDEVICE_EXTENSION ext = extOf(DeviceObject);
    const UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (major != IRP_MJ_CREATE && major != IRP_MJ_CLOSE) return completeRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status = STATUS_SUCCESS;
    if (ext->Mode == kModeDualPort) {
        WRITE_REGISTER_USHORT(ext->TxReady, Board::kMailboxFree);
    } else if (ext->Mode == kModeFpga) {
        if (Board::fpgaWrite(ext->Window, Board::fpgaAddress(ext->FpgaNode, Board::kTxReady), Board::kMailboxFree) != 0)
            status = STATUS_UNSUCCESSFUL;
    }
    return completeRequest(Irp, status, 0);
}

NTSTATUS NxComRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PDEVICE_EXTENSION ext = extOf(DeviceObject);
    const ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    auto* buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    if (length < Board::kFrameMaxBytes || buffer == nullptr) return completeRequest(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    ULONG bytes = 0;
    NTSTATUS status;
    switch (ext->Mode) {
        case kModeFpga: status = FBRRead(ext, buffer, &bytes); break;
        case kModeDualPort: status = DPRead(ext, buffer, &bytes); break;
        default: status = LPTRead(ext, buffer, &bytes); break;
    }
    if (!NT_SUCCESS(status)) bytes = 0;
    __atomic_store_n(&ext->BytesRead, static_cast<USHORT>(bytes), __ATOMIC_RELAXED);
    return completeRequest(Irp, status, bytes);
}

// The channel type that names each mode in the board-type probe.
UCHAR probeChannelType(UCHAR mode) {
    switch (mode) {
        case kModeDualPort: return 3;
        case kModeFpga: return 2;
        default: return 1;
    }
}

NTSTATUS NxComWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PDEVICE_EXTENSION ext = extOf(DeviceObject);
    const ULONG length = IoGetCurrentIrpStackLocation(Irp)->Parameters.Write.Length;
    const auto* buffer = static_cast<const UCHAR*>(Irp->AssociatedIrp.SystemBuffer);
    if (length < kProbeBelow) {
        // The board-type probe: {0xA5, channel type of the current mode}.
        const bool match = length >= 2 && buffer != nullptr && buffer[0] == kProbeMagic &&
                           buffer[1] == probeChannelType(ext->Mode);
        return completeRequest(Irp, match ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0);
    }
    // A frame that cannot fit the mailbox (or the CN's parallel receiver) is
    // refused whole: nothing is written.
    if (length > Board::kFrameMaxBytes || buffer == nullptr) return completeRequest(Irp, STATUS_INVALID_PARAMETER, 0);
    ULONG bytes = 0;
    NTSTATUS status;
    switch (ext->Mode) {
        case kModeFpga: status = FBRWrite(ext, buffer, length, &bytes); break;
        case kModeDualPort: status = DPWrite(ext, buffer, length, &bytes); break;
        default: status = LPTWrite(ext, buffer, length, &bytes); break;
    }
    if (!NT_SUCCESS(status)) bytes = 0;
    __atomic_store_n(&ext->BytesWritten, static_cast<USHORT>(bytes), __ATOMIC_RELAXED);
    return completeRequest(Irp, status, bytes);
}

// CLEANUP: the closing file's queued requests are cancelled (none are ever
// queued), then the cleanup completes.
NTSTATUS NxComCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PAGED_CODE();
    PDEVICE_EXTENSION ext = extOf(DeviceObject);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    for (PIRP pending; (pending = IoCsqRemoveNextIrp(&ext->Csq, file)) != nullptr;)
        completeRequest(pending, STATUS_CANCELLED, 0);
    return completeRequest(Irp, STATUS_SUCCESS, 0);
}

VOID NxComUnload(PDRIVER_OBJECT DriverObject) {
    PAGED_CODE();
    PDEVICE_OBJECT dev = DriverObject->DeviceObject;
    if (dev == nullptr) return;
    PDEVICE_EXTENSION ext = extOf(dev);
    // A request still inside the driver sees the flag at its next poll and
    // ends; the kernel keeps the device (and its extension) until it has.
    __atomic_store_n(&ext->StopFlag, 1, __ATOMIC_RELEASE);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\DosDevices\\NxCom");
    IoDeleteSymbolicLink(&link);
    MmUnmapIoSpace(ext->WindowBase, kBoardWindowBytes);
    IoDeleteDevice(dev);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    UNICODE_STRING deviceName, linkName;
    RtlInitUnicodeString(&deviceName, L"\\Device\\NXCOM");
    RtlInitUnicodeString(&linkName, L"\\DosDevices\\NxCom");

    PDEVICE_OBJECT dev = nullptr;
    NTSTATUS status =
        IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&linkName, &deviceName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(dev);
        return status;
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = NxComCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = NxComCreateClose;
    DriverObject->MajorFunction[IRP_MJ_READ] = NxComRead;
    DriverObject->MajorFunction[IRP_MJ_WRITE] = NxComWrite;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = NxComCleanup;
    DriverObject->DriverUnload = NxComUnload;
    dev->Flags |= DO_BUFFERED_IO;

    PDEVICE_EXTENSION ext = extOf(dev);
    KeInitializeSpinLock(&ext->RequestLock);
    InitializeListHead(&ext->RequestList);
    IoCsqInitialize(&ext->Csq, CsqInsertIrp, CsqRemoveIrp, CsqPeekNextIrp, CsqAcquireLock, CsqReleaseLock,
                    CsqCompleteCanceledIrp);
    ext->StopFlag = 0;
    ext->FpgaNode = Board::kNoNode;

    PHYSICAL_ADDRESS phys;
    phys.QuadPart = kBoardWindowPhys;
    ext->WindowBase = static_cast<PUCHAR>(MmMapIoSpace(phys, kBoardWindowBytes, MmNonCached));
    if (ext->WindowBase == nullptr) {
        IoDeleteSymbolicLink(&linkName);
        IoDeleteDevice(dev);
        return STATUS_UNSUCCESSFUL;
    }
    NxComInitAccess(ext);
    ext->MailboxBase = ext->WindowBase + Board::kMailboxBase;
    ext->StartupMailbox = ext->MailboxBase;

    if (Board::boardTypeNibble(ext->Window) == Board::kBoardTypeFpga) {
        ext->Mode = kModeFpga;
        ext->DpAddressRegister = reinterpret_cast<volatile USHORT*>(ext->WindowBase + Board::kFpgaCommand);
        ext->DpDataRegister = reinterpret_cast<volatile USHORT*>(ext->WindowBase + Board::kFpgaData);
        ext->FpgaNode = Board::probeNode(ext->Window);
        if (ext->FpgaNode == Board::kNoNode) {
            MmUnmapIoSpace(ext->WindowBase, kBoardWindowBytes);
            IoDeleteSymbolicLink(&linkName);
            IoDeleteDevice(dev);
            return STATUS_UNSUCCESSFUL;
        }
    } else if (TestDpRam(ext)) {
        ext->Mode = kModeDualPort;
    } else {
        ext->Mode = kModeParallel;  // the parallel port has no presence test
    }
    ext->RxReady = reinterpret_cast<volatile USHORT*>(ext->MailboxBase + Board::kRxReady);
    ext->TxReady = reinterpret_cast<volatile USHORT*>(ext->MailboxBase + Board::kTxReady);
    ext->RxFrame = ext->MailboxBase + Board::kRxFrame;
    ext->TxFrame = ext->MailboxBase + Board::kTxFrame;
    ext->StartupMailbox = reinterpret_cast<volatile UCHAR*>(ext->RxReady);
    dev->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}
