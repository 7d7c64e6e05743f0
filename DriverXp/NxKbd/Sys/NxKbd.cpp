// NxKbd: the legacy keyboard driver. It gives user mode three things from the
// board window: the keyboard board type (a 1-byte read), the two analog
// inputs (a 4-byte read: two u16 samples, refreshed by its own system thread)
// and the 16 rows of the operator key matrix (a 16-byte read). No Plug and
// Play, no power management, no interrupt, no write, no device control.
//
// Callers: the I/O manager: CREATE/CLOSE/CLEANUP per handle, READ per query
// (the panel-key code on every key query, the LRB inputs thread every 20 ms,
// the board detection once); the sampling thread every 10 ms.
//
// Modes (fixed by DriverEntry):
//   0 no board      key rows read 0, samples stay 0, board type reads 15,
//                   no thread
//   1 FPGA board    key rows through the select/column register at 0x1FE30;
//                   the thread converts analog channels 0 and 1 in turn
//   2 dual-port     key row r is the byte at 0x1F000 + 2 r; the thread runs
//                   but converts nothing
//
// Invariants:
//  1. Mode and register pointers are set before the thread starts.
//  2. The converter's channel select is 0 before the first conversion, so
//     the sample stored as channel k was measured on channel k.
//  3. The dual-port presence test leaves RxReady as it found it (a live
//     mailbox neither gains nor loses a CN frame).
//  4. The select, column reads and deselect of one key row run under the
//     key-row lock, so rows read by several callers at once do not mix.
//  5. Each sample is a 16-bit value stored and loaded at once; readers take
//     no lock.
// Never: touch the board other than through READ_/WRITE_REGISTER_*; wait in a
// request (every request completes at once); leave the thread running after
// the unload returns.
#include "NtKernel.h"

#include "BoardProtocol.h"

namespace {

constexpr ULONG kWindowPhys = 0xC0000;
constexpr SIZE_T kWindowBytes = 0x20000;
constexpr ULONG kBoardType1 = 0x1FE24;
constexpr ULONG kAnalogDelay = 0x1FE27;
constexpr ULONG kAnalogStartData = 0x1FE2A;
constexpr ULONG kAnalogSelChan = 0x1FE2B;
constexpr ULONG kKeyRegister = 0x1FE30;
constexpr ULONG kDpKeyRows = 0x1F000;
constexpr UCHAR kFpgaBoardNibble = 0x0B;
constexpr UCHAR kNoBoardType = 0x0F;
constexpr ULONG kKeyRows = 16;
constexpr ULONG kDelayReads = 30;
constexpr KPRIORITY kSamplePriority = 16;
constexpr LONGLONG kSamplePeriod100ns = -100000;  // 10 ms, relative

enum KbdMode : UCHAR { kModeNone = 0, kModeFpga = 1, kModeDualPort = 2 };

typedef struct _DEVICE_EXTENSION {
    PUCHAR WindowBase;            // the mapped 128 KB window (a register token)
    UCHAR Mode;
    volatile UCHAR* KeyColumns;   // window + 0x1FE30 (mode 1)
    volatile UCHAR* KeyRowSelect; // window + 0x1FE30 (mode 1)
    volatile UCHAR* DpKeyRowBase; // window + 0x1F000 (mode 2)
    UCHAR SampleIndex;            // the channel converted next
    USHORT Samples[2];            // the last result of channels 0 and 1
    volatile UCHAR* AnalogInputDelay;
    volatile UCHAR* AnalogInputSelChan;
    volatile UCHAR* AnalogInputStartConversion;
    volatile UCHAR* AnalogInputData;
    volatile UCHAR StopFlag;
    LIST_ENTRY RequestList;       // the cancel-safe queue's list (never filled)
    KSPIN_LOCK QueueLock;
    IO_CSQ CancelSafeQueue;
    KSEMAPHORE WakeSemaphore;     // released once at unload
    PKTHREAD SampleThread;        // referenced; null when none was started
    KSPIN_LOCK KeyRowLock;        // one key row at a time
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

const WCHAR kDeviceName[] = L"\\Device\\NXKBD";
const WCHAR kLinkName[] = L"\\DosDevices\\NxKbd";

PDEVICE_EXTENSION extensionOf(PDEVICE_OBJECT d) { return static_cast<PDEVICE_EXTENSION>(d->DeviceExtension); }

USHORT loadSample(const PDEVICE_EXTENSION x, ULONG k) { return __atomic_load_n(&x->Samples[k], __ATOMIC_RELAXED); }
void storeSample(PDEVICE_EXTENSION x, ULONG k, USHORT v) { __atomic_store_n(&x->Samples[k], v, __ATOMIC_RELAXED); }
bool stopRequested(const PDEVICE_EXTENSION x) { return __atomic_load_n(&x->StopFlag, __ATOMIC_ACQUIRE) != 0; }

// ---- the board window through the register accessors -------------------------

u8 winRead8(void* ctx, u32 off) { return READ_REGISTER_UCHAR(static_cast<PUCHAR>(ctx) + off); }
u16 winRead16(void* ctx, u32 off) {
    return READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(static_cast<PUCHAR>(ctx) + off));
}
void winWrite8(void* ctx, u32 off, u8 v) { WRITE_REGISTER_UCHAR(static_cast<PUCHAR>(ctx) + off, v); }
void winWrite16(void* ctx, u32 off, u16 v) {
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(static_cast<PUCHAR>(ctx) + off), v);
}
u32 winTick(void*) { return static_cast<u32>(KeQueryInterruptTime() / 10000); }

Board::WindowAccess windowAccess(PUCHAR base) {
    return Board::WindowAccess{base, winRead8, winRead16, winWrite8, winWrite16, winTick, nullptr};
}

// TestDpRam: the dual-port presence test, RxReady written back afterwards.
bool TestDpRam(PUCHAR base) { return Board::dualPortPresent(windowAccess(base), 0, true); }

// ReadKeyRow: the key bits of row r (0 for r of 16 or more and in mode 0).
UCHAR ReadKeyRow(PDEVICE_EXTENSION x, ULONG r) {
    if (r >= kKeyRows) return 0;
    if (x->Mode == kModeDualPort) return READ_REGISTER_UCHAR(x->DpKeyRowBase + 2 * r);
    if (x->Mode != kModeFpga) return 0;
    KIRQL irql;
    KeAcquireSpinLock(&x->KeyRowLock, &irql);
    WRITE_REGISTER_UCHAR(x->KeyRowSelect, static_cast<UCHAR>((1u << r) & 0xFF));
    (void)READ_REGISTER_UCHAR(x->KeyColumns);  // the column latch answers one read late
    const UCHAR bits = READ_REGISTER_UCHAR(x->KeyColumns);
    WRITE_REGISTER_UCHAR(x->KeyRowSelect, 0);
    KeReleaseSpinLock(&x->KeyRowLock, irql);
    return bits;
}

// ---- the sampling thread ----------------------------------------------------------

VOID SampleThread(PVOID context) {
    PDEVICE_EXTENSION x = extensionOf(static_cast<PDEVICE_OBJECT>(context));
    KeSetPriorityThread(KeGetCurrentThread(), kSamplePriority);
    for (;;) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = kSamplePeriod100ns;
        KeWaitForSingleObject(&x->WakeSemaphore, Executive, KernelMode, FALSE, &timeout);
        if (stopRequested(x)) PsTerminateSystemThread(STATUS_SUCCESS);
        if (x->Mode != kModeFpga) continue;
        WRITE_REGISTER_UCHAR(x->AnalogInputStartConversion, 0);
        for (ULONG i = 0; i < kDelayReads; ++i) (void)READ_REGISTER_UCHAR(x->AnalogInputDelay);
        const UCHAR value = READ_REGISTER_UCHAR(x->AnalogInputData);
        storeSample(x, x->SampleIndex, value);
        x->SampleIndex = x->SampleIndex == 0 ? 1 : 0;
        WRITE_REGISTER_UCHAR(x->AnalogInputSelChan, x->SampleIndex);
    }
}

NTSTATUS StartSampleThread(PDEVICE_OBJECT device) {
    PDEVICE_EXTENSION x = extensionOf(device);
    HANDLE handle = nullptr;
    NTSTATUS s = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SampleThread, device);
    if (!NT_SUCCESS(s)) return s;
    PVOID thread = nullptr;
    s = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr);
    ZwClose(handle);
    if (!NT_SUCCESS(s)) {
        // The thread runs but cannot be waited for: stop it the hard way.
        __atomic_store_n(&x->StopFlag, 1, __ATOMIC_RELEASE);
        KeReleaseSemaphore(&x->WakeSemaphore, 0, 1, FALSE);
        return s;
    }
    x->SampleThread = static_cast<PKTHREAD>(thread);
    return STATUS_SUCCESS;
}

// ---- the cancel-safe queue (set up, never filled) -------------------------------------

VOID CsqInsert(PIO_CSQ csq, PIRP irp) {
    PDEVICE_EXTENSION x = CONTAINING_RECORD(csq, DEVICE_EXTENSION, CancelSafeQueue);
    InsertTailList(&x->RequestList, &irp->Tail.Overlay.ListEntry);
}
VOID CsqRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
PIRP CsqPeekNext(PIO_CSQ csq, PIRP irp, PVOID peekContext) {
    PDEVICE_EXTENSION x = CONTAINING_RECORD(csq, DEVICE_EXTENSION, CancelSafeQueue);
    PLIST_ENTRY head = &x->RequestList;
    for (PLIST_ENTRY e = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink; e != head; e = e->Flink) {
        PIRP next = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (!peekContext || IoGetCurrentIrpStackLocation(next)->FileObject == peekContext) return next;
    }
    return nullptr;
}
VOID CsqAcquire(PIO_CSQ csq, PKIRQL irql) {
    KeAcquireSpinLock(&CONTAINING_RECORD(csq, DEVICE_EXTENSION, CancelSafeQueue)->QueueLock, irql);
}
VOID CsqRelease(PIO_CSQ csq, KIRQL irql) {
    KeReleaseSpinLock(&CONTAINING_RECORD(csq, DEVICE_EXTENSION, CancelSafeQueue)->QueueLock, irql);
}
VOID CsqCompleteCanceled(PIO_CSQ, PIRP irp) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// ---- dispatch routines ------------------------------------------------------------------

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS KbdCreateClose(PDEVICE_OBJECT, PIRP irp) {
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (major != IRP_MJ_CREATE && major != IRP_MJ_CLOSE) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;  // Information unchanged
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS KbdRead(PDEVICE_OBJECT device, PIRP irp) {
    PDEVICE_EXTENSION x = extensionOf(device);
    const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    PUCHAR out = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (out == nullptr || (length != 1 && length != 4 && length != kKeyRows))
        return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
    if (length == 1) {
        out[0] = x->Mode == kModeFpga ? kFpgaBoardNibble : kNoBoardType;
    } else if (length == 4) {
        for (ULONG k = 0; k < 2; ++k) {
            const USHORT v = loadSample(x, k);
            out[2 * k] = static_cast<UCHAR>(v);
            out[2 * k + 1] = static_cast<UCHAR>(v >> 8);
        }
    } else {
        for (ULONG r = 0; r < kKeyRows; ++r) out[r] = ReadKeyRow(x, r);
    }
    return complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS KbdCleanup(PDEVICE_OBJECT device, PIRP irp) {
    PDEVICE_EXTENSION x = extensionOf(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    while (PIRP pending = IoCsqRemoveNextIrp(&x->CancelSafeQueue, file)) complete(pending, STATUS_CANCELLED, 0);
    return complete(irp, STATUS_SUCCESS, 0);
}

VOID KbdUnload(PDRIVER_OBJECT driver) {
    PDEVICE_OBJECT device = driver->DeviceObject;
    if (device == nullptr) return;
    PDEVICE_EXTENSION x = extensionOf(device);
    __atomic_store_n(&x->StopFlag, 1, __ATOMIC_RELEASE);
    KeReleaseSemaphore(&x->WakeSemaphore, 0, 1, FALSE);
    if (x->SampleThread) {
        KeWaitForSingleObject(x->SampleThread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(x->SampleThread);
        x->SampleThread = nullptr;
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    IoDeleteSymbolicLink(&link);
    if (x->WindowBase) MmUnmapIoSpace(x->WindowBase, kWindowBytes);
    x->WindowBase = nullptr;
    IoDeleteDevice(device);
}

// Undoes DriverEntry after the device exists.
NTSTATUS failEntry(PDEVICE_OBJECT device, NTSTATUS status) {
    PDEVICE_EXTENSION x = extensionOf(device);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    IoDeleteSymbolicLink(&link);
    if (x->WindowBase) MmUnmapIoSpace(x->WindowBase, kWindowBytes);
    x->WindowBase = nullptr;
    IoDeleteDevice(device);
    return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, kDeviceName);
    RtlInitUnicodeString(&link, kLinkName);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS s = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(s)) return s;
    s = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(s)) {
        IoDeleteDevice(device);
        return s;
    }
    driver->MajorFunction[IRP_MJ_CREATE] = KbdCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = KbdCreateClose;
    driver->MajorFunction[IRP_MJ_READ] = KbdRead;
    driver->MajorFunction[IRP_MJ_CLEANUP] = KbdCleanup;
    driver->DriverUnload = KbdUnload;
    device->Flags |= DO_BUFFERED_IO;

    PDEVICE_EXTENSION x = extensionOf(device);
    RtlZeroMemory(x, sizeof *x);
    KeInitializeSpinLock(&x->QueueLock);
    KeInitializeSpinLock(&x->KeyRowLock);
    KeInitializeSemaphore(&x->WakeSemaphore, 0, 0x7FFFFFFF);
    InitializeListHead(&x->RequestList);
    IoCsqInitialize(&x->CancelSafeQueue, CsqInsert, CsqRemove, CsqPeekNext, CsqAcquire, CsqRelease,
                    CsqCompleteCanceled);
    x->StopFlag = 0;

    PHYSICAL_ADDRESS phys;
    phys.QuadPart = kWindowPhys;
    x->WindowBase = static_cast<PUCHAR>(MmMapIoSpace(phys, kWindowBytes, MmNonCached));
    if (x->WindowBase == nullptr) return failEntry(device, STATUS_UNSUCCESSFUL);

    PUCHAR w = x->WindowBase;
    if ((READ_REGISTER_UCHAR(w + kBoardType1) & 0x0F) == kFpgaBoardNibble) {
        x->KeyColumns = w + kKeyRegister;
        x->KeyRowSelect = w + kKeyRegister;
        x->AnalogInputDelay = w + kAnalogDelay;
        x->AnalogInputSelChan = w + kAnalogSelChan;
        x->AnalogInputStartConversion = w + kAnalogStartData;
        x->AnalogInputData = w + kAnalogStartData;
        x->SampleIndex = 0;
        x->Samples[0] = x->Samples[1] = 0;
        WRITE_REGISTER_UCHAR(x->AnalogInputSelChan, 0);  // the first conversion measures channel 0
        x->Mode = kModeFpga;
    } else if (TestDpRam(w)) {
        x->DpKeyRowBase = w + kDpKeyRows;
        x->Mode = kModeDualPort;
    } else {
        x->Mode = kModeNone;
        return STATUS_SUCCESS;
    }
    s = StartSampleThread(device);
    if (!NT_SUCCESS(s)) return failEntry(device, s);
    return STATUS_SUCCESS;
}
