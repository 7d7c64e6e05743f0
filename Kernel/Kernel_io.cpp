// The kernel stand-in's I/O manager: driver objects and their loading,
// device objects (reference-counted, see KernelHost.h), symbolic links,
// file objects, requests with their one stack location and completion, and
// the cancel-safe queue.
//
// Callers: drivers (IoCreateDevice and links at start, IoCompleteRequest in
// every dispatch routine), the driver host and the test bed (one dispatch per
// device request). Never: free a device object while a request or a file
// object holds it; dispatch into a driver after its unload.
#include "KernelHost.h"
#include "KernelInternal.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace Kern {

// The kernel's side of a driver object (DRIVER_OBJECT::KernelPrivate).
struct DriverBlock {
    DRIVER_OBJECT object{};
    std::atomic<i32> refs{1};         // the LoadedDriver + one per device object
    // Also set when DriverEntry fails, so this one flag is what open and dispatch() test before
    // they let anything reach the driver.
    std::atomic<bool> unloaded{false};
    // Set once DriverEntry has succeeded; without it unload() does nothing, so a driver that
    // failed to start never has its DriverUnload called.
    std::atomic<bool> entryOk{false};
    // Held for the whole of DriverUnload: a second caller of unload() waits until the routine has
    // finished rather than returning while it still runs.
    std::mutex unloadOnce;
    // Backs object.DriverName, which points into this string instead of copying it; it must not
    // change while the driver object lives.
    std::wstring driverName;
};

// The kernel's side of a device object (DEVICE_OBJECT::KernelPrivate).
struct DeviceBlock {
    std::atomic<i32> refs{1};  // existence + requests in flight + open file objects
    std::atomic<bool> deleted{false};
    // Counted for each device, but only an exclusive one is refused an open because of it.
    std::atomic<u32> openFiles{0};
    std::string name;        // lower case, "" for an unnamed device
    bool exclusive = false;
    DriverBlock* driver = nullptr;
    void* memory = nullptr;  // DEVICE_OBJECT + extension
};

// The kernel's side of a request (IRP::KernelPrivate).
struct IrpBlock {
    IO_STACK_LOCATION stack{};
    // The futex word dispatch() sleeps on: 0 until IoCompleteRequest sets it to 1, and never
    // reset, as each request has a fresh block.
    volatile LONG completed = 0;
};

namespace {

// One lock guards both lists and also each driver's DeviceObject/NextDevice chain, so a device
// enters or leaves the list and the chain in one step.
struct IoState {
    std::mutex m;
    std::vector<PDEVICE_OBJECT> devices;  // named and unnamed, not yet deleted
    struct Link {
        std::string key;      // lower-case DOS name
        std::string display;  // as created
        // A name, not a pointer: it is resolved again at each open, so a link may be made before
        // its device and may remain after the device is deleted.
        std::string target;   // lower-case device name
    };
    std::vector<Link> links;
};
IoState& io() {
    static IoState* s = new IoState;  // never destroyed: requests may end at exit
    return *s;
}
std::atomic<u32> gLiveDevices{0};
std::atomic<u32> gInFlight{0};

// Valid only while the caller holds a reference on the device or the I/O lock with the device
// still listed; otherwise the block may already be freed.
DeviceBlock* blockOf(PDEVICE_OBJECT d) { return static_cast<DeviceBlock*>(d->KernelPrivate); }

void derefDriver(DriverBlock* b) {
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete b;
}

// Relaxed order is enough because the count cannot be zero here: the caller either holds the I/O
// lock with the device listed, or has a file object that holds a reference.
void refDevice(PDEVICE_OBJECT d) { blockOf(d)->refs.fetch_add(1, std::memory_order_relaxed); }

void derefDevice(PDEVICE_OBJECT d) {
    DeviceBlock* b = blockOf(d);
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Read before the block is deleted. The driver's reference goes last, since dropping it may
    // free the driver object that this device points to.
    DriverBlock* drv = b->driver;
    ::operator delete(b->memory, std::align_val_t{16});
    delete b;
    gLiveDevices.fetch_sub(1);
    if (drv) derefDriver(drv);
}

// "\DosDevices\NxCom", "\??\NxCom", "\GLOBAL??\NxCom" or "NxCom" -> "NxCom".
std::string dosName(const std::string& link) {
    // The longer prefix must come first: with "\dosdevices\" ahead of it,
    // "\DosDevices\Global\NxCom" would give "Global\NxCom", which validDosName() refuses for its
    // backslash.
    static const char* const kPrefixes[] = {"\\dosdevices\\global\\", "\\dosdevices\\", "\\global??\\", "\\??\\"};
    const std::string l = lower(link);
    for (const char* p : kPrefixes) {
        const size_t n = std::strlen(p);
        // Matched on the lower-case copy but cut from the original, so the spelling the driver
        // used survives for display.
        if (l.compare(0, n, p) == 0) return link.substr(n);
    }
    return link;
}

bool validDosName(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    // The cast keeps bytes from 0x80 up out of the control-character test; as signed chars they
    // would be negative and count as below 0x20.
    for (char c : s)
        if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// Looks a device up by its link under the I/O lock and takes a reference.
PDEVICE_OBJECT deviceOfLink(const std::string& linkName, NTSTATUS* status) {
    const std::string key = lower(dosName(linkName));
    std::lock_guard<std::mutex> g(io().m);
    // Keys are unique, so the first match decides: if its device is gone, no other link is tried.
    for (const auto& l : io().links) {
        if (l.key != key) continue;
        for (PDEVICE_OBJECT d : io().devices) {
            DeviceBlock* b = blockOf(d);
            if (b->name != l.target || b->deleted.load()) continue;
            if (b->driver->unloaded.load()) break;
            // Taken while the lock still keeps IoDeleteDevice from dropping the existence
            // reference, so the device cannot be freed between lookup and use. The caller owns
            // this reference.
            refDevice(d);
            *status = STATUS_SUCCESS;
            return d;
        }
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    *status = STATUS_OBJECT_NAME_NOT_FOUND;
    return nullptr;
}

// Delivers one request to the driver of `dev` and waits for its completion.
IoResult dispatch(PDEVICE_OBJECT dev, PFILE_OBJECT file, u8 major, void* buffer, u32 length, bool copyBack) {
    // The caller's file object (or the open in progress) keeps `dev` alive up to this point; the
    // request then takes its own reference. Every major function goes through here, and the
    // calling thread stays until the result is known.
    DeviceBlock* b = blockOf(dev);
    DriverBlock* drv = b->driver;
    IoResult r;
    const bool teardown = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
    // After a delete or unload, CLEANUP and CLOSE succeed without reaching the driver, so close()
    // can still release its file object. All else, CREATE included, gets STATUS_DELETE_PENDING.
    if (b->deleted.load() || drv->unloaded.load()) {
        r.status = teardown ? STATUS_SUCCESS : STATUS_DELETE_PENDING;
        return r;
    }
    // In flight from here: past the check, holding its device.
    refDevice(dev);
    gInFlight.fetch_add(1);

    // The request and its block live in this stack frame, so a driver must not touch the IRP once
    // it has completed it: this function may already have returned.
    IRP irp{};
    IrpBlock ib;
    irp.Type = 6;
    irp.Size = sizeof(IRP);
    irp.KernelPrivate = &ib;
    irp.RequestorMode = UserMode;
    irp.IoStatus.Status = STATUS_PENDING;
    irp.Tail.Overlay.CurrentStackLocation = &ib.stack;
    irp.Tail.Overlay.OriginalFileObject = file;
    InitializeListHead(&irp.Tail.Overlay.ListEntry);
    ib.stack.MajorFunction = major;
    ib.stack.DeviceObject = dev;
    ib.stack.FileObject = file;
    if (major == IRP_MJ_READ) ib.stack.Parameters.Read.Length = length;
    else if (major == IRP_MJ_WRITE) ib.stack.Parameters.Write.Length = length;
    else if (major == IRP_MJ_DEVICE_CONTROL) {
        ib.stack.Parameters.DeviceIoControl.InputBufferLength = length;
        ib.stack.Parameters.DeviceIoControl.OutputBufferLength = length;
    }
    // The system buffer: exactly `length` bytes, the caller's bytes for a
    // write, zeroes for a read.
    u8* system = nullptr;
    // A zero-length request leaves the pointer null, so drivers have to check the length before
    // using the buffer.
    if (length > 0) {
        system = static_cast<u8*>(std::calloc(1, length));
        if (system == nullptr) {
            derefDevice(dev);
            gInFlight.fetch_sub(1);
            r.status = STATUS_INSUFFICIENT_RESOURCES;
            return r;
        }
        // Device control and other majors get the caller's bytes too; with no caller buffer the
        // system buffer stays zeroed.
        if (buffer != nullptr && major != IRP_MJ_READ) std::memcpy(system, buffer, length);
    }
    irp.AssociatedIrp.SystemBuffer = system;
    irp.UserBuffer = buffer;

    // `major` is a full byte, so it is checked against the table's last index before it is used.
    PDRIVER_DISPATCH fn = major <= IRP_MJ_MAXIMUM_FUNCTION ? drv->object.MajorFunction[major] : nullptr;
    NTSTATUS returned;
    // Completed through the normal path so that the check below finds the flag set. A driver with
    // no CREATE routine therefore refuses every open with this status.
    if (fn == nullptr) {
        irp.IoStatus.Status = returned = STATUS_INVALID_DEVICE_REQUEST;
        irp.IoStatus.Information = 0;
        IoCompleteRequest(&irp, IO_NO_INCREMENT);
    } else {
        returned = fn(dev, &irp);
    }
    // The acquire load pairs with the exchange in IoCompleteRequest: once the flag reads 1, the
    // status and buffer bytes written by another thread are visible. From then on the routine's
    // return value is ignored and IoStatus alone is the result.
    if (__atomic_load_n(&ib.completed, __ATOMIC_ACQUIRE) == 0) {
        // The load is repeated because futexWait may return early. There is no deadline, so a
        // pended request holds this thread until the driver completes it.
        if (returned == STATUS_PENDING) {
            while (__atomic_load_n(&ib.completed, __ATOMIC_ACQUIRE) == 0) futexWait(&ib.completed, 0, nullptr);
        } else {
            // The dispatch routine returned without completing the request:
            // take its status as the result.
            trace("major %u returned 0x%08X without completing the request", major, static_cast<u32>(returned));
            irp.IoStatus.Status = returned;
        }
    }
    r.status = irp.IoStatus.Status;
    r.information = irp.IoStatus.Information;
    if (copyBack && buffer != nullptr && system != nullptr) {
        // With length 16, information 5 copies 5 bytes and information 40 copies 16. The result
        // still reports 40, so callers must do their own clamping. The status plays no part: a
        // failed request with a count copies bytes as well.
        const size_t n = r.information < length ? r.information : length;
        std::memcpy(buffer, system, n);
    }
    std::free(system);
    // The device reference goes before the count, so once requestsInFlight() reads 0 no finished
    // request still holds a device.
    derefDevice(dev);
    gInFlight.fetch_sub(1);
    return r;
}

}  // namespace

// ---- LoadedDriver ------------------------------------------------------------------------

LoadedDriver::LoadedDriver() = default;

void LoadedDriver::runEntry(PDRIVER_INITIALIZE entry, const std::string& serviceName) {
    block_ = new DriverBlock;
    // Set before DriverEntry runs, because IoCreateDevice finds the driver's block through this
    // pointer and refuses a driver object without it.
    block_->object.KernelPrivate = block_;
    block_->driverName = widen("\\Driver\\" + serviceName);
    registryPath_ = widen("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName);
    RtlInitUnicodeString(&block_->object.DriverName, block_->driverName.c_str());
    block_->object.DriverInit = entry;
    UNICODE_STRING reg;
    // `reg` itself lasts only for this call, but its characters belong to registryPath_ and live
    // as long as the LoadedDriver.
    RtlInitUnicodeString(&reg, registryPath_.c_str());
    entryStatus_ = entry(&block_->object, &reg);
    if (NT_SUCCESS(entryStatus_)) block_->entryOk.store(true);
    else block_->unloaded.store(true);  // nothing reaches a driver that failed to start
}

std::unique_ptr<LoadedDriver> LoadedDriver::loadImage(const std::string& imagePath, const std::string& serviceName,
                                                      NTSTATUS* status, std::string* error) {
    *status = STATUS_UNSUCCESSFUL;
    // RTLD_NOW makes an unresolved symbol fail here with a text, not later inside a request.
    // RTLD_LOCAL keeps one driver's symbols, DriverEntry among them, from satisfying another
    // image's references.
    void* h = dlopen(imagePath.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (h == nullptr) {
        const char* e = dlerror();
        *error = e ? e : "cannot load the image";
        return nullptr;
    }
    // Looked up by its plain name, so a driver written in C++ has to export it with C linkage.
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(h, "DriverEntry"));
    if (entry == nullptr) {
        *error = "the image has no DriverEntry";
        return nullptr;
    }
    // Plain new because the constructor is private, which std::make_unique cannot reach.
    std::unique_ptr<LoadedDriver> d(new LoadedDriver);
    d->runEntry(entry, serviceName);
    *status = d->entryStatus_;
    return d;
}

std::unique_ptr<LoadedDriver> LoadedDriver::fromEntry(PDRIVER_INITIALIZE entry, const std::string& serviceName,
                                                      NTSTATUS* status) {
    std::unique_ptr<LoadedDriver> d(new LoadedDriver);
    d->runEntry(entry, serviceName);
    *status = d->entryStatus_;
    return d;
}

LoadedDriver::~LoadedDriver() {
    // Does nothing if unload() was already called. The block is then released, but stays allocated
    // while any device object still refers to it.
    unload();
    derefDriver(block_);
}

PDRIVER_OBJECT LoadedDriver::driverObject() { return &block_->object; }

void LoadedDriver::unload() {
    std::lock_guard<std::mutex> g(block_->unloadOnce);
    if (!block_->entryOk.load()) return;
    // The flag goes up before the driver's routine runs, so a request that reads it from here on
    // is turned away while the driver tears down its state.
    if (block_->unloaded.exchange(true)) return;
    if (block_->object.DriverUnload) block_->object.DriverUnload(&block_->object);
}

bool LoadedDriver::unloaded() const { return block_->unloaded.load(); }

std::vector<std::string> symbolicLinks() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(io().m);
    // Lists links whether or not their target device exists; an entry goes only with
    // IoDeleteSymbolicLink.
    for (const auto& l : io().links) out.push_back(l.display);
    return out;
}

// ---- DeviceFile ------------------------------------------------------------------------------

std::unique_ptr<DeviceFile> DeviceFile::open(const std::string& linkName, NTSTATUS* status) {
    // The reference gained here passes to the new DeviceFile on success; each failure path below
    // has to give it back.
    PDEVICE_OBJECT dev = deviceOfLink(linkName, status);
    if (dev == nullptr) return nullptr;
    DeviceBlock* b = blockOf(dev);
    // Counting before testing lets only one of two simultaneous opens see 0. On an exclusive
    // device the second sees 1, takes its count back and is denied, even if the first open's
    // CREATE is still running.
    if (b->openFiles.fetch_add(1) != 0 && b->exclusive) {
        b->openFiles.fetch_sub(1);
        derefDevice(dev);
        *status = STATUS_ACCESS_DENIED;
        return nullptr;
    }
    auto* f = new FILE_OBJECT{};
    f->Type = 5;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = dev;
    const IoResult r = dispatch(dev, f, IRP_MJ_CREATE, nullptr, 0, false);
    // A refused CREATE gets no CLEANUP or CLOSE: as far as the driver is concerned the file was
    // never opened.
    if (!NT_SUCCESS(r.status)) {
        delete f;
        // Must precede the dereference, which may free the block that holds this counter.
        b->openFiles.fetch_sub(1);
        derefDevice(dev);
        *status = r.status;
        return nullptr;
    }
    std::unique_ptr<DeviceFile> df(new DeviceFile);
    df->file_ = f;
    df->device_ = dev;
    *status = STATUS_SUCCESS;
    return df;
}

DeviceFile::~DeviceFile() { close(); }

IoResult DeviceFile::read(void* out, u32 length) {
    if (closed_) return {STATUS_INVALID_HANDLE, 0};
    return dispatch(device_, file_, IRP_MJ_READ, out, length, true);
}

IoResult DeviceFile::write(const void* data, u32 length) {
    if (closed_) return {STATUS_INVALID_HANDLE, 0};
    // The cast only fits the shared signature: with copyBack false, dispatch() reads from `data`
    // and does not write to it.
    return dispatch(device_, file_, IRP_MJ_WRITE, const_cast<void*>(data), length, false);
}

IoResult DeviceFile::request(u8 major, void* buffer, u32 length) {
    if (closed_) return {STATUS_INVALID_HANDLE, 0};
    // Copies back for every major, so the one buffer serves as input and output and its contents
    // may change even for a write. For IRP_MJ_READ the caller's bytes are not passed in.
    return dispatch(device_, file_, major, buffer, length, true);
}

void DeviceFile::close() {
    if (closed_) return;
    // Set first, so a repeated close(), such as the destructor's, sends nothing. The two requests
    // below call dispatch() directly and so bypass this check; their results are ignored because
    // the file goes away regardless.
    closed_ = true;
    dispatch(device_, file_, IRP_MJ_CLEANUP, nullptr, 0, false);
    dispatch(device_, file_, IRP_MJ_CLOSE, nullptr, 0, false);
    delete file_;
    file_ = nullptr;
    blockOf(device_)->openFiles.fetch_sub(1);
    derefDevice(device_);
    device_ = nullptr;
}

u32 liveDeviceObjects() { return gLiveDevices.load(); }
u32 requestsInFlight() { return gInFlight.load(); }

}  // namespace Kern

using Kern::blockOf;

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    if (DeviceObject == nullptr || DriverObject == nullptr || DriverObject->KernelPrivate == nullptr)
        return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    const std::string name = Kern::lower(Kern::narrow(DeviceName));
    // A null name makes an unnamed device, while a name that is given must start with a backslash.
    if (DeviceName != nullptr && (name.empty() || name[0] != '\\')) return STATUS_OBJECT_NAME_INVALID;
    if (DeviceExtensionSize > 0x10000000u) return STATUS_INSUFFICIENT_RESOURCES;
    // Rounds the header up to a multiple of 16 so the extension behind it is 16-byte aligned: 200
    // would become 208, and 208 stays 208.
    const size_t head = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;
    // The nothrow form turns a lack of memory into a status, so no exception for it passes through
    // the driver. The block must be freed with the same alignment.
    void* mem = ::operator new(head + DeviceExtensionSize, std::align_val_t{16}, std::nothrow);
    if (mem == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(mem, 0, head + DeviceExtensionSize);
    auto* dev = static_cast<PDEVICE_OBJECT>(mem);
    auto* b = new Kern::DeviceBlock;
    b->name = name;
    b->exclusive = Exclusive != 0;
    b->memory = mem;
    b->driver = static_cast<Kern::DriverBlock*>(DriverObject->KernelPrivate);
    dev->DriverObject = DriverObject;
    dev->DeviceType = DeviceType;
    dev->Characteristics = DeviceCharacteristics;
    dev->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    dev->StackSize = 1;
    dev->DeviceExtension = DeviceExtensionSize ? static_cast<u8*>(mem) + head : nullptr;
    dev->KernelPrivate = b;
    {
        // The lock covers both the name check and the insertion, so two creations of one name
        // cannot both succeed. A deleted device has left the list, so its name is free again even
        // while open files keep its memory.
        std::lock_guard<std::mutex> g(Kern::io().m);
        if (!name.empty()) {
            for (PDEVICE_OBJECT d : Kern::io().devices) {
                if (blockOf(d)->name == name) {
                    ::operator delete(mem, std::align_val_t{16});
                    // Deleted directly, not through derefDevice(), because neither the driver
                    // reference nor the live count has been taken yet.
                    delete b;
                    return STATUS_OBJECT_NAME_COLLISION;
                }
            }
        }
        Kern::io().devices.push_back(dev);
        b->driver->refs.fetch_add(1);
        // The chain runs newest first: the driver object points at the last device created.
        dev->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = dev;
    }
    Kern::gLiveDevices.fetch_add(1);
    *DeviceObject = dev;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == nullptr) return;
    Kern::DeviceBlock* b = blockOf(DeviceObject);
    {
        std::lock_guard<std::mutex> g(Kern::io().m);
        // Only the first call gets past this, so the existence reference is dropped once even if
        // files keep the device around for a second call.
        if (b->deleted.exchange(true)) return;
        auto& v = Kern::io().devices;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == DeviceObject) {
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        PDRIVER_OBJECT drv = DeviceObject->DriverObject;
        // Walks the addresses of the links, so the head and a middle entry are unlinked alike. A
        // driver that keeps deleting DriverObject->DeviceObject until it is null thus advances by
        // one device each time.
        for (PDEVICE_OBJECT* p = &drv->DeviceObject; *p; p = &(*p)->NextDevice) {
            if (*p == DeviceObject) {
                *p = DeviceObject->NextDevice;
                break;
            }
        }
    }
    Kern::derefDevice(DeviceObject);  // freed now, or when the last request or file on it ends
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    const std::string dos = Kern::dosName(Kern::narrow(SymbolicLinkName));
    const std::string target = Kern::lower(Kern::narrow(DeviceName));
    // An empty target is refused because unnamed devices carry an empty name and would otherwise
    // match it.
    if (!Kern::validDosName(dos) || target.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> g(Kern::io().m);
    const std::string key = Kern::lower(dos);
    for (const auto& l : Kern::io().links)
        if (l.key == key) return STATUS_OBJECT_NAME_COLLISION;
    Kern::io().links.push_back({key, dos, target});
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    const std::string key = Kern::lower(Kern::dosName(Kern::narrow(SymbolicLinkName)));
    std::lock_guard<std::mutex> g(Kern::io().m);
    auto& v = Kern::io().links;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i].key == key) {
            // Only new opens are affected: files already open hold the device itself, not the
            // link.
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
            return STATUS_SUCCESS;
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

VOID IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    if (Irp == nullptr || Irp->KernelPrivate == nullptr) return;
    auto* ib = static_cast<Kern::IrpBlock*>(Irp->KernelPrivate);
    // The driver must have written IoStatus and the buffer before this, since the waiting
    // dispatch() may read them and leave as soon as the flag is 1.
    if (__atomic_exchange_n(&ib->completed, 1, __ATOMIC_ACQ_REL) != 0) {
        Kern::trace("request %p completed twice", static_cast<void*>(Irp));
        return;
    }
    Kern::futexWakeAll(&ib->completed);
}

// ---- cancel-safe queue -------------------------------------------------------------------------

NTSTATUS IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                         PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                         PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp) {
    if (Csq == nullptr || !CsqInsertIrp || !CsqRemoveIrp || !CsqPeekNextIrp || !CsqAcquireLock || !CsqReleaseLock ||
        !CsqCompleteCanceledIrp)
        return STATUS_INVALID_PARAMETER;
    // The mark the other queue calls test before they use the callbacks; until it is set they
    // return without doing anything.
    Csq->Type = 1;
    Csq->CsqInsertIrp = CsqInsertIrp;
    Csq->CsqRemoveIrp = CsqRemoveIrp;
    Csq->CsqPeekNextIrp = CsqPeekNextIrp;
    Csq->CsqAcquireLock = CsqAcquireLock;
    Csq->CsqReleaseLock = CsqReleaseLock;
    Csq->CsqCompleteCanceledIrp = CsqCompleteCanceledIrp;
    Csq->ReservePointer = nullptr;
    return STATUS_SUCCESS;
}

VOID IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context) {
    if (Csq == nullptr || Irp == nullptr || Csq->Type != 1) return;
    KIRQL irql = PASSIVE_LEVEL;
    Csq->CsqAcquireLock(Csq, &irql);
    if (Context) {
        Context->Type = 1;
        Context->Irp = Irp;
        Context->Csq = Csq;
        // This slot ties the request to its context so removal can find it. Without a context it
        // holds the queue's own address, which tells the removing side there is nothing to clear.
        Irp->Tail.Overlay.DriverContext[3] = Context;
    } else {
        Irp->Tail.Overlay.DriverContext[3] = Csq;
    }
    Irp->PendingReturned = TRUE;
    // Called after the slot is filled and under the driver's lock, so a remover never sees a
    // queued request without its link.
    Csq->CsqInsertIrp(Csq, Irp);
    Csq->CsqReleaseLock(Csq, irql);
}

PIRP IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext) {
    if (Csq == nullptr || Csq->Type != 1) return nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    Csq->CsqAcquireLock(Csq, &irql);
    PIRP irp = Csq->CsqPeekNextIrp(Csq, nullptr, PeekContext);
    if (irp) {
        Csq->CsqRemoveIrp(Csq, irp);
        void* ctx = irp->Tail.Overlay.DriverContext[3];
        // Clears the context so a later IoCsqRemoveIrp with it returns null: whichever call
        // removes the request first is the only one to get it. The context must therefore stay
        // valid while its request is queued.
        if (ctx != nullptr && ctx != Csq) static_cast<PIO_CSQ_IRP_CONTEXT>(ctx)->Irp = nullptr;
        irp->Tail.Overlay.DriverContext[3] = nullptr;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

PIRP IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context) {
    if (Csq == nullptr || Context == nullptr || Csq->Type != 1) return nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    Csq->CsqAcquireLock(Csq, &irql);
    // Read under the lock; null means the request has already been taken, and the caller must not
    // complete it.
    PIRP irp = Context->Irp;
    if (irp) {
        Csq->CsqRemoveIrp(Csq, irp);
        irp->Tail.Overlay.DriverContext[3] = nullptr;
        Context->Irp = nullptr;
    }
    Csq->CsqReleaseLock(Csq, irql);
    return irp;
}

}  // extern "C"
