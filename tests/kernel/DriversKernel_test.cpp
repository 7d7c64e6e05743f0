// The kernel stand-in under a small driver of the test's own (linked in,
// started through the same loader path as an image): device objects held by
// their requests across IoDeleteDevice, requests after the unload, pending
// requests completed from a system thread and cancelled by CLEANUP through
// the cancel-safe queue, system buffers of exactly the request's length,
// symbolic links, the token mapping of the window, semaphores, events and
// thread objects.
#include "Hardware.h"
#include "KernelHost.h"
#include "TestEnv.h"
#include "Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction: 10.9 ms counts as 10.
long msSince(Clock::time_point t0) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// ---- the test driver ------------------------------------------------------------------
//
// "\Device\KTEST" with link "KTest". READ of length n: fills n bytes with
// 0x5A and reports `gReportInfo` bytes (n when 0); a READ of length 77 waits
// for gRelease before touching its extension. WRITE: queued in the
// cancel-safe queue and completed by the worker thread, which the unload
// stops through a semaphore and waits for. CLOSE calls are counted.

struct Ext {
    // Written by testEntry and compared by dispatchRead after its wait, to notice an extension
    // that was released too early.
    u32 magic;
    u32 reads;
    // Pending writes, linked through the list entry inside each IRP and guarded by `lock`.
    LIST_ENTRY queue;
    KSPIN_LOCK lock;
    // Lies inside the extension so that the queue callbacks, which are handed just this pointer,
    // get back to Ext with CONTAINING_RECORD.
    IO_CSQ csq;
    KSEMAPHORE wake;
    KEVENT release;
    // A counted reference to the thread object, not a handle. The unload waits on it and then
    // gives it back.
    PETHREAD worker;
    // Set by the unload before it releases `wake`, and read by the worker after each wait.
    volatile LONG stop;
};
constexpr u32 kMagic = 0x4B455854;

std::atomic<int> gCloses{0};
// Not reset between tests, unlike gCloses and gReportInfo, so tests can only ask whether it is
// above 0.
std::atomic<int> gUnloads{0};
std::atomic<ULONG_PTR> gReportInfo{0};
// Set at each load and not cleared by the unload. It may be followed only while the device object
// is still alive.
PDEVICE_OBJECT gDevice = nullptr;

Ext* extOf(PDEVICE_OBJECT d) { return static_cast<Ext*>(d->DeviceExtension); }

NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info) {
    // The result has to be in the IRP before IoCompleteRequest, because the driver no longer owns
    // the request after that call. The status is returned so that a dispatch routine can complete
    // and return in one statement.
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

VOID qInsert(PIO_CSQ csq, PIRP irp) { InsertTailList(&CONTAINING_RECORD(csq, Ext, csq)->queue, &irp->Tail.Overlay.ListEntry); }
VOID qRemove(PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); }
// Starts at the head of the queue when irp is null, otherwise behind irp. A null ctx matches any
// request; a file object matches just the requests made through that file, which is how
// dispatchCleanup picks its own. The queue calls this with the lock held.
PIRP qPeek(PIO_CSQ csq, PIRP irp, PVOID ctx) {
    Ext* e = CONTAINING_RECORD(csq, Ext, csq);
    for (PLIST_ENTRY l = irp ? irp->Tail.Overlay.ListEntry.Flink : e->queue.Flink; l != &e->queue; l = l->Flink) {
        PIRP i = CONTAINING_RECORD(l, IRP, Tail.Overlay.ListEntry);
        if (!ctx || IoGetCurrentIrpStackLocation(i)->FileObject == ctx) return i;
    }
    return nullptr;
}
VOID qLock(PIO_CSQ csq, PKIRQL irql) { KeAcquireSpinLock(&CONTAINING_RECORD(csq, Ext, csq)->lock, irql); }
VOID qUnlock(PIO_CSQ csq, KIRQL irql) { KeReleaseSpinLock(&CONTAINING_RECORD(csq, Ext, csq)->lock, irql); }
VOID qCancelled(PIO_CSQ, PIRP irp) { complete(irp, STATUS_CANCELLED, 0); }

VOID worker(PVOID ctx) {
    Ext* e = extOf(static_cast<PDEVICE_OBJECT>(ctx));
    KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    for (;;) {
        LARGE_INTEGER t;
        // A negative time is relative, in units of 100 ns: 50000 of them are 5 ms. The time-out
        // makes the worker look at the queue even when nothing released the semaphore.
        t.QuadPart = -50000;  // 5 ms
        KeWaitForSingleObject(&e->wake, Executive, KernelMode, FALSE, &t);
        // PsTerminateSystemThread does not return, so the loop needs no break. The flag is tested
        // before the queue, so a stop goes ahead of waiting writes.
        if (__atomic_load_n(&e->stop, __ATOMIC_ACQUIRE)) PsTerminateSystemThread(STATUS_SUCCESS);
        // Writes of 3 bytes stay queued (CLEANUP cancels them); others complete.
        KIRQL irql;
        // The scan takes the lock by hand because it selects by length, which qPeek does not do.
        // It must be released before IoCsqRemoveIrp, which acquires the same lock through qLock; a
        // spin lock cannot be taken twice by one thread.
        KeAcquireSpinLock(&e->lock, &irql);
        PIRP found = nullptr;
        for (PLIST_ENTRY l = e->queue.Flink; l != &e->queue; l = l->Flink) {
            PIRP i = CONTAINING_RECORD(l, IRP, Tail.Overlay.ListEntry);
            if (IoGetCurrentIrpStackLocation(i)->Parameters.Write.Length != 3) {
                found = i;
                break;
            }
        }
        KeReleaseSpinLock(&e->lock, irql);
        // One write is completed per pass. Others still in the queue are found on the next pass,
        // after another semaphore count or the time-out.
        if (!found) continue;
        auto* c = static_cast<PIO_CSQ_IRP_CONTEXT>(found->Tail.Overlay.DriverContext[0]);
        PIRP irp = IoCsqRemoveIrp(&e->csq, c);
        delete c;
        // Twice the length is reported so that a test can recognise a completion by this thread: a
        // write of 5 bytes returns 10.
        if (irp) complete(irp, STATUS_SUCCESS, IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length * 2);
    }
}

NTSTATUS dispatchCreateClose(PDEVICE_OBJECT, PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLOSE) gCloses.fetch_add(1);
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS dispatchRead(PDEVICE_OBJECT dev, PIRP irp) {
    Ext* e = extOf(dev);
    const ULONG n = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    // Waits without a time-out, so a test that reads 77 bytes must set the event or the request
    // never ends. The checks on the extension come after the wait on purpose, since the device may
    // have been deleted meanwhile.
    if (n == 77) KeWaitForSingleObject(&e->release, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(kMagic, e->magic) << "the extension was freed under the request";
    e->reads++;
    // A read of length 0 does not touch the system buffer.
    if (n) std::memset(irp->AssociatedIrp.SystemBuffer, 0x5A, n);
    // Changes just the reported count; the buffer is still filled with n bytes. With n = 8 and
    // gReportInfo = 4 the driver writes 8 bytes and claims 4.
    const ULONG_PTR info = gReportInfo.load();
    return complete(irp, STATUS_SUCCESS, info ? info : n);
}

NTSTATUS dispatchWrite(PDEVICE_OBJECT dev, PIRP irp) {
    Ext* e = extOf(dev);
    auto* c = new IO_CSQ_IRP_CONTEXT{};
    // Stored before the insertion, because the worker can find the request as soon as it is in the
    // queue and reads this slot.
    irp->Tail.Overlay.DriverContext[0] = c;  // the driver's own slot: the queue context to free
    IoCsqInsertIrp(&e->csq, irp, c);
    // Released after the insertion, so the worker that this wakes finds the write. The IRP is not
    // touched any more from here on, as it may already be completed; IoCsqInsertIrp has marked it
    // pending, which STATUS_PENDING requires.
    KeReleaseSemaphore(&e->wake, 0, 1, FALSE);
    return STATUS_PENDING;
}

NTSTATUS dispatchCleanup(PDEVICE_OBJECT dev, PIRP irp) {
    Ext* e = extOf(dev);
    PFILE_OBJECT f = IoGetCurrentIrpStackLocation(irp)->FileObject;
    // Takes out the queued writes of this file one by one until none is left. A removed request
    // belongs to this routine, so its context is freed first and the IRP completed last. The
    // CLEANUP request itself ends after them.
    for (PIRP p; (p = IoCsqRemoveNextIrp(&e->csq, f)) != nullptr;) {
        delete static_cast<PIO_CSQ_IRP_CONTEXT>(p->Tail.Overlay.DriverContext[0]);
        complete(p, STATUS_CANCELLED, 0);
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

VOID unload(PDRIVER_OBJECT drv) {
    gUnloads.fetch_add(1);
    // Takes the head of the driver's device list as the KTEST device. A test that creates another
    // device has to delete it before the unload.
    PDEVICE_OBJECT dev = drv->DeviceObject;
    Ext* e = extOf(dev);
    // The flag is set before the semaphore is released, so the woken worker sees it. The wait for
    // the thread object must end before IoDeleteDevice, because the worker uses the lock, the
    // queue and the semaphore in the extension.
    __atomic_store_n(&e->stop, 1, __ATOMIC_RELEASE);
    KeReleaseSemaphore(&e->wake, 0, 1, FALSE);
    KeWaitForSingleObject(e->worker, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(e->worker);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\??\\KTest");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(dev);
}

NTSTATUS testEntry(PDRIVER_OBJECT drv, PUNICODE_STRING) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, L"\\Device\\KTEST");
    RtlInitUnicodeString(&link, L"\\??\\KTest");
    PDEVICE_OBJECT dev = nullptr;
    NTSTATUS st = IoCreateDevice(drv, sizeof(Ext), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (!NT_SUCCESS(st)) return st;
    st = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(st)) {
        IoDeleteDevice(dev);
        return st;
    }
    gDevice = dev;
    Ext* e = extOf(dev);
    // The fields `reads` and `stop` are not set here; they rely on IoCreateDevice handing out a
    // zeroed extension.
    e->magic = kMagic;
    InitializeListHead(&e->queue);
    KeInitializeSpinLock(&e->lock);
    IoCsqInitialize(&e->csq, qInsert, qRemove, qPeek, qLock, qUnlock, qCancelled);
    KeInitializeSemaphore(&e->wake, 0, 0x7FFFFFFF);
    // A notification event stays set once signalled, so a later read of 77 bytes would not wait
    // either.
    KeInitializeEvent(&e->release, NotificationEvent, FALSE);
    drv->MajorFunction[IRP_MJ_CREATE] = dispatchCreateClose;
    drv->MajorFunction[IRP_MJ_CLOSE] = dispatchCreateClose;
    drv->MajorFunction[IRP_MJ_READ] = dispatchRead;
    drv->MajorFunction[IRP_MJ_WRITE] = dispatchWrite;
    drv->MajorFunction[IRP_MJ_CLEANUP] = dispatchCleanup;
    drv->DriverUnload = unload;
    // Selects buffered transfer, which gives dispatchRead its SystemBuffer.
    dev->Flags |= DO_BUFFERED_IO;
    HANDLE h = nullptr;
    // Started last, because the worker uses the queue, the lock and the semaphore at once. If it
    // cannot start, the link and the device are taken back, so a failed load leaves nothing
    // behind.
    st = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, worker, dev);
    if (!NT_SUCCESS(st)) {
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(dev);
        return st;
    }
    // Turns the handle into an object reference, so the handle can be closed now while the unload
    // can still wait on the thread, even one that has already ended.
    ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, reinterpret_cast<PVOID*>(&e->worker),
                              nullptr);
    ZwClose(h);
    return STATUS_SUCCESS;
}

class KernelBed : public ::testing::Test {
protected:
    void SetUp() override {
        NTSTATUS st = STATUS_UNSUCCESSFUL;
        driver_ = Kern::LoadedDriver::fromEntry(testEntry, "KTest", &st);
        ASSERT_EQ(STATUS_SUCCESS, st);
        gCloses = 0;
        gReportInfo = 0;
    }
    void TearDown() override {
        // Runs the unload if the test has not done so. Files a test opened are local to it and
        // already closed, so a count other than 0 means a leaked device, thread or request.
        driver_.reset();
        EXPECT_EQ(0u, Kern::liveDeviceObjects());
        EXPECT_EQ(0u, Kern::liveSystemThreads());
        EXPECT_EQ(0u, Kern::requestsInFlight());
    }
    std::unique_ptr<Kern::DeviceFile> open() {
        NTSTATUS st;
        auto f = Kern::DeviceFile::open("KTest", &st);
        EXPECT_TRUE(f) << std::hex << st;
        return f;
    }
    std::unique_ptr<Kern::LoadedDriver> driver_;
};

TEST_F(KernelBed, ADeviceDeletedUnderARequestLivesUntilTheRequestEnds) {
    auto f = open();
    ASSERT_TRUE(f);
    Kern::IoResult r;
    // 77 is the length at which dispatchRead waits for the release event.
    u8 buf[77];
    std::thread reader([&] { r = f->read(buf, 77); });
    while (Kern::requestsInFlight() == 0) std::this_thread::yield();
    // Taken before the unload but used after it. The pointer stays good because the waiting read
    // holds the device object.
    Ext* e = extOf(gDevice);
    driver_->unload();  // deletes the device while the read waits
    EXPECT_GT(gUnloads.load(), 0);
    NTSTATUS st = STATUS_SUCCESS;
    EXPECT_FALSE(Kern::DeviceFile::open("KTest", &st)) << "a deleted device takes no new opens";
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, st);
    // The name is gone but the object is not: the request and the open file still hold it.
    EXPECT_EQ(1u, Kern::liveDeviceObjects());
    KeSetEvent(&e->release, 0, FALSE);
    reader.join();
    EXPECT_EQ(STATUS_SUCCESS, r.status);
    EXPECT_EQ(77u, r.information);
    EXPECT_EQ(0x5A, buf[76]);
    // After the unload: no request reaches the driver, the close is not delivered.
    EXPECT_EQ(STATUS_DELETE_PENDING, f->read(buf, 10).status);
    // The count is compared before and after the file goes, to show that no CLOSE reaches an
    // unloaded driver. With the file the device object disappears too.
    const int closes = gCloses.load();
    f.reset();
    EXPECT_EQ(closes, gCloses.load());
    EXPECT_EQ(0u, Kern::liveDeviceObjects());
}

TEST_F(KernelBed, PendingRequestsCompleteFromAThreadAndCleanupCancelsTheRest) {
    auto f = open();
    auto g = open();
    ASSERT_TRUE(f && g);
    const u8 data[5] = {1, 2, 3, 4, 5};
    // The call returns when the worker has completed the request, even though dispatchWrite
    // answered STATUS_PENDING.
    const Kern::IoResult w = f->write(data, 5);  // completed by the worker thread
    EXPECT_EQ(STATUS_SUCCESS, w.status);
    EXPECT_EQ(10u, w.information);
    // A 3-byte write stays queued until its file's CLEANUP cancels it; the
    // other file's CLEANUP does not touch it.
    Kern::IoResult stuck;
    std::thread t([&] { stuck = f->write(data, 3); });
    while (Kern::requestsInFlight() == 0) std::this_thread::yield();
    // The CLEANUP of g runs with g's file object, so qPeek passes over the write that f queued.
    g.reset();
    // Some four of the worker's 5 ms waits fit into this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker has looked at the queue again
    EXPECT_EQ(1u, Kern::requestsInFlight()) << "the other file's cleanup left it queued";
    // The close runs beside thread t, which is still blocked in its write; the write ends only
    // when this CLEANUP cancels it.
    std::thread closer([&] { f->close(); });  // CLEANUP runs while the write waits
    t.join();
    closer.join();
    EXPECT_EQ(STATUS_CANCELLED, stuck.status);
    EXPECT_EQ(0u, stuck.information);
}

TEST_F(KernelBed, SystemBuffersAreExactlyTheRequestAndOnlyItsCountComesBack) {
    auto f = open();
    ASSERT_TRUE(f);
    u8 buf[16];
    std::memset(buf, 0x11, sizeof buf);
    // The driver fills 8 bytes but reports 4, so buf[0] to buf[3] change and buf[4] keeps the
    // 0x11.
    gReportInfo = 4;
    Kern::IoResult r = f->read(buf, 8);
    EXPECT_EQ(4u, r.information);
    EXPECT_EQ(0x5A, buf[3]);
    EXPECT_EQ(0x11, buf[4]) << "only `information` bytes are copied back";
    // The claim of 1000 is beyond the 8 bytes asked for, so buf[8] is the first byte that must
    // stay as it was.
    gReportInfo = 1000;  // a driver claiming more than the buffer
    r = f->read(buf, 8);
    EXPECT_EQ(0x11, buf[8]) << "never more than the length";
    // 0 makes dispatchRead report the request's own length again, here 0 with a null buffer.
    gReportInfo = 0;
    r = f->read(nullptr, 0);
    EXPECT_EQ(STATUS_SUCCESS, r.status);
    EXPECT_EQ(0u, r.information);
}

TEST_F(KernelBed, LinksAndDeviceNames) {
    NTSTATUS st;
    // Each file opened inside an expectation is closed at the end of that statement, so none stays
    // open for the steps below.
    EXPECT_TRUE(Kern::DeviceFile::open("\\DosDevices\\ktest", &st));
    EXPECT_TRUE(Kern::DeviceFile::open("\\??\\KTEST", &st));
    EXPECT_FALSE(Kern::DeviceFile::open("KTest2", &st));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, st);
    UNICODE_STRING link, name, dev2;
    RtlInitUnicodeString(&link, L"\\DosDevices\\KTEST");
    RtlInitUnicodeString(&name, L"\\Device\\KTEST");
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION, IoCreateSymbolicLink(&link, &name));
    PDEVICE_OBJECT d = nullptr;
    EXPECT_EQ(STATUS_OBJECT_NAME_COLLISION,
              IoCreateDevice(driver_->driverObject(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &d));
    RtlInitUnicodeString(&dev2, L"\\Device\\Other");
    ASSERT_EQ(STATUS_SUCCESS,
              IoCreateDevice(driver_->driverObject(), sizeof(Ext), &dev2, FILE_DEVICE_UNKNOWN, 0, TRUE, &d));
    UNICODE_STRING link2;
    RtlInitUnicodeString(&link2, L"\\DosDevices\\Other");
    ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(&link2, &dev2));
    {
        // The block closes the file before the link and the device are removed.
        auto a = Kern::DeviceFile::open("Other", &st);
        EXPECT_TRUE(a) << std::hex << st;
        EXPECT_FALSE(Kern::DeviceFile::open("Other", &st)) << "an exclusive device has one open file";
        EXPECT_EQ(STATUS_ACCESS_DENIED, st);
    }
    EXPECT_EQ(STATUS_SUCCESS, IoDeleteSymbolicLink(&link2));
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, IoDeleteSymbolicLink(&link2));
    // Has to happen before TearDown, because the driver's unload deletes only one device, the
    // first in its list.
    IoDeleteDevice(d);
}

// ---- mappings, waits, threads (no driver needed) ------------------------------------------------

TEST(KernelMapping, TokensReachTheWindowOnlyThroughTheAccessorsAndGoDeadWhenUnmapped) {
    nxtest::ScopedNxEnv env("kmap");
    ASSERT_EQ(0u, Win::nsAttach());
    ASSERT_TRUE(Hw::create());
    PHYSICAL_ADDRESS phys;
    phys.QuadPart = Hw::kWindowPhys;
    auto* base = static_cast<PUCHAR>(MmMapIoSpace(phys, Hw::kWindowBytes, MmNonCached));
    ASSERT_NE(base, nullptr);
    EXPECT_GE(reinterpret_cast<uintptr_t>(base), 0x4000000000000000ull) << "not an address of this process";
    Hw::write16(Hw::kWindowPhys + 0x1F020, 0xBEEF);
    EXPECT_EQ(0xBEEF, READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 0x1F020)));
    WRITE_REGISTER_UCHAR(base + 0x100, 0x42);
    EXPECT_EQ(0x42, Hw::read8(Hw::kWindowPhys + 0x100));
    EXPECT_EQ(0xFFu, READ_REGISTER_UCHAR(base + Hw::kWindowBytes)) << "past the mapping";
    // Read after the access past the mapping, so just the two accesses through the unmapped token
    // are counted: one read and one write, hence dead + 2.
    const u64 dead = Kern::unmappedRegisterAccesses();
    MmUnmapIoSpace(base, Hw::kWindowBytes);
    EXPECT_EQ(0xFFFF, READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 0x1F020)));
    WRITE_REGISTER_UCHAR(base + 0x100, 0x43);
    EXPECT_EQ(0x42, Hw::read8(Hw::kWindowPhys + 0x100)) << "a write through a dead token is dropped";
    EXPECT_EQ(dead + 2, Kern::unmappedRegisterAccesses());
    auto* again = static_cast<PUCHAR>(MmMapIoSpace(phys, Hw::kWindowBytes, MmNonCached));
    EXPECT_NE(again, base) << "a token is never handed out twice";
    // The window still holds 0x42 at this offset. The old token reads 0xFF although the same range
    // is mapped again, so a stale pointer does not come back to life.
    EXPECT_EQ(0xFFu, READ_REGISTER_UCHAR(base + 0x100));
    MmUnmapIoSpace(again, Hw::kWindowBytes);
    // The port number itself is passed as a pointer value; it is not an address to follow.
    WRITE_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x378), 0x1F);
    u8 v = 0;
    Hw::portRead(0x378, &v, 1);
    EXPECT_EQ(0x1F, v);
    EXPECT_EQ(0x1F, READ_PORT_UCHAR(reinterpret_cast<PUCHAR>(0x378)));
    Hw::close();
    Win::nsDetach();
}

TEST(KernelWaits, SemaphoreTimeoutsCountsAndLimits) {
    KSEMAPHORE s;
    KeInitializeSemaphore(&s, 0, 2);
    LARGE_INTEGER t;
    t.QuadPart = -100000;  // 10 ms
    auto t0 = Clock::now();
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &t));
    EXPECT_GE(msSince(t0), 10);
    // The return value is the count before the release. It goes from 0 to 2, the limit; one more
    // would make 3, so the next call changes nothing and returns 2.
    EXPECT_EQ(0, KeReleaseSemaphore(&s, 0, 2, FALSE));
    EXPECT_EQ(2, KeReleaseSemaphore(&s, 0, 1, FALSE)) << "over the limit: refused";
    EXPECT_EQ(2, KeReadStateSemaphore(&s));
    // A zero time-out tests without waiting. The count of 2 allows two successes, and the third
    // poll times out.
    t.QuadPart = 0;  // poll
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &t));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &t));
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &t));
    // A release from another thread wakes a waiter without a time-out.
    std::thread th([&] {
        // The delay lets the main thread reach its wait first, so that the release has a waiter to
        // wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        KeReleaseSemaphore(&s, 0, 1, FALSE);
    });
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, nullptr));
    th.join();

    KEVENT sync, notify;
    // Both events start set. A wait that succeeds clears the synchronization event, so its second
    // poll times out, while the notification event satisfies both.
    KeInitializeEvent(&sync, SynchronizationEvent, TRUE);
    KeInitializeEvent(&notify, NotificationEvent, TRUE);
    t.QuadPart = 0;
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &t));
    EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, &t)) << "auto-reset";
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&notify, Executive, KernelMode, FALSE, &t));
    EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(&notify, Executive, KernelMode, FALSE, &t)) << "stays set";
}

std::atomic<int> gThreadRan{0};
// One thread ends through PsTerminateSystemThread, the other by returning from its routine. The
// test expects the thread object to be signalled either way.
VOID endsItself(PVOID ctx) {
    gThreadRan.fetch_add(1);
    KeWaitForSingleObject(ctx, Executive, KernelMode, FALSE, nullptr);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
VOID returns(PVOID) { gThreadRan.fetch_add(1); }

TEST(KernelThreads, ThreadObjectsAreSignalledWhenTheThreadEnds) {
    KSEMAPHORE go;
    KeInitializeSemaphore(&go, 0, 10);
    for (PKSTART_ROUTINE fn : {endsItself, returns}) {
        HANDLE h = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, fn, &go));
        PVOID obj = nullptr;
        // The reference is taken while the handle is open and keeps the object usable after
        // ZwClose. Closing the same handle again must fail.
        ASSERT_EQ(STATUS_SUCCESS, ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj, nullptr));
        EXPECT_EQ(STATUS_SUCCESS, ZwClose(h));
        EXPECT_EQ(STATUS_INVALID_HANDLE, ZwClose(h));
        LARGE_INTEGER t;
        t.QuadPart = -200000;  // 20 ms
        // Only endsItself is held back by the semaphore. The other routine may have finished
        // already, so a time-out cannot be expected of it.
        if (fn == endsItself) {
            EXPECT_EQ(STATUS_TIMEOUT, KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, &t)) << "still running";
            KeReleaseSemaphore(&go, 0, 1, FALSE);
        }
        EXPECT_EQ(STATUS_SUCCESS, KeWaitForSingleObject(obj, Executive, KernelMode, FALSE, nullptr));
        ObDereferenceObject(obj);
    }
    EXPECT_EQ(2, gThreadRan.load());
    // The live count may drop a little after the object is signalled, so it is polled for up to
    // 200 times 5 ms, about 1 s.
    for (int i = 0; i < 200 && Kern::liveSystemThreads() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0u, Kern::liveSystemThreads());
    int local = 0;
    EXPECT_EQ(0, ObDereferenceObject(&local)) << "an object the kernel does not know is refused";
}

TEST(KernelStrings, CountedStringsAndTime) {
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, L"\\Device\\NxCom");
    RtlInitUnicodeString(&b, L"\\DEVICE\\NXCOM");
    // Length is in bytes and leaves out the terminator, which MaximumLength includes. The name has
    // 13 characters.
    EXPECT_EQ(13u * sizeof(WCHAR), a.Length);
    EXPECT_EQ(a.Length + sizeof(WCHAR), a.MaximumLength);
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    RtlInitUnicodeString(&a, nullptr);
    EXPECT_EQ(0u, a.Length);
    const ULONGLONG t0 = KeQueryInterruptTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // 5 ms divided by 100 ns is 50000.
    EXPECT_GE(KeQueryInterruptTime() - t0, 50000u) << "100 ns units";
}

}  // namespace
