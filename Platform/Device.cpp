// Device handles of the Win32 stand-in: CreateFile of "\\.\<Name>", ReadFile
// and WriteFile on it, CloseHandle. Each handle is one connection to the
// abstract local socket the driver host serves for the link <Name> in this
// namespace (DeviceWire.h); each read or write is one request answered by one
// reply.
//
// Callers: the board link through the NxCom driver (every polled data-link
// step reads or writes a frame), the panel keys and the LRB inputs thread
// (key rows and samples, from two threads on one handle), the tests.
//
// Invariants:
//  1. One request at a time per handle: a per-handle lock covers the whole
//     request and its reply, so two threads never interleave their bytes.
//  2. A reply is used only after its header checked out: the magic, a data
//     count no larger than the request's buffer and equal to what the
//     information field promises for a read, none for a write.
//  3. A connection that broke (host gone, malformed reply, no reply within
//     kDeviceReplyTimeoutMs) is shut down: every later request on the handle
//     fails at once with 1167 rather than reading the rest of a stale reply.
// The handle object is the layer's own Object (its fd the socket), so
// closeHandle closes the connection like any other handle.
//
// Never: write past the caller's buffer; block without a bound; raise
// SIGPIPE when the host has gone.
#include "DeviceWire.h"
#include "PlatformInternal.h"
#include "Socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>

namespace Win {

namespace {

// Handle kind of a device connection (beyond the named-object kinds).
constexpr u32 kKindDevice = 0x44455643u;   // "CVED"
constexpr std::string_view kDevicePrefix = "\\\\.\\";
constexpr size_t kMaxLinkName = 64;

// The per-handle request locks, by socket descriptor. A descriptor number
// belongs to one open handle at a time, so its lock does too; the entry of a
// closed handle is simply taken over by the next handle given that number.
std::mutex gLocksMutex;
std::unordered_map<int, std::shared_ptr<std::mutex>>& locks() {
    static std::unordered_map<int, std::shared_ptr<std::mutex>> m;
    return m;
}
std::shared_ptr<std::mutex> lockOf(int fd, bool fresh) {
    std::lock_guard<std::mutex> g(gLocksMutex);
    auto& slot = locks()[fd];
    if (!slot || fresh) slot = std::make_shared<std::mutex>();
    return slot;
}

bool isDevice(Handle h) { return h != nullptr && h->magic == detail::kObjectMagic && h->kind == kKindDevice; }

using Io = StreamIo;

// A transfer of a request or its reply: bounded by the reply time-out from
// the request's start.
Io sendBounded(int fd, const void* data, size_t bytes, u32 startTick) {
    return sendAll(fd, data, bytes, startTick, kDeviceReplyTimeoutMs);
}
Io recvBounded(int fd, void* data, size_t bytes, u32 startTick) {
    return recvAll(fd, data, bytes, startTick, kDeviceReplyTimeoutMs);
}

// Reads one reply header and checks it (invariant 2 for the parts known
// before the data).
Io readReply(int fd, DevWire::DevReply* reply, u32 startTick) {
    u8 raw[sizeof(DevWire::DevReply)];
    const Io io = recvBounded(fd, raw, sizeof raw, startTick);
    if (io != Io::kOk) return io;
    std::memcpy(reply, raw, sizeof raw);
    return reply->magic == DevWire::kReplyMagic ? Io::kOk : Io::kError;
}

u32 errorOfIo(Io io) { return io == Io::kTimeout ? kErrorSemTimeout : kErrorDeviceNotConnected; }

// Breaks the connection for good (invariant 3).
void breakConnection(int fd) { ::shutdown(fd, SHUT_RDWR); }

void completeOverlapped(Overlapped* o, u32 status, u32 bytes) {
    if (o == nullptr) return;
    o->Internal = status;
    o->InternalHigh = bytes;
}

// One request on a device handle; the reply's data (reads) lands in `in`.
bool request(Handle device, u32 major, const void* out, void* in, u32 count, u32* done, Overlapped* overlapped) {
    if (done) *done = 0;
    if (!isDevice(device)) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    if (count > DevWire::kMaxRequestBytes) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    if (count > 0 && ((major == DevWire::kMjWrite && out == nullptr) || (major == DevWire::kMjRead && in == nullptr))) {
        setLastError(kErrorInvalidParameter);   // ERROR_NOACCESS in spirit: no buffer to use
        return false;
    }
    const int fd = device->fd;
    const std::shared_ptr<std::mutex> lock = lockOf(fd, false);
    std::lock_guard<std::mutex> one(*lock);
    const u32 t0 = tickCount();

    DevWire::DevRequest req{DevWire::kRequestMagic, major, count, 0};
    u8 head[sizeof req];
    std::memcpy(head, &req, sizeof req);
    Io io = sendBounded(fd, head, sizeof head, t0);
    if (io == Io::kOk && major == DevWire::kMjWrite && count > 0) io = sendBounded(fd, out, count, t0);
    DevWire::DevReply reply{};
    if (io == Io::kOk) io = readReply(fd, &reply, t0);
    if (io == Io::kOk) {
        const u32 expected = major == DevWire::kMjRead ? (reply.information < count ? reply.information : count) : 0;
        if (reply.dataBytes != expected && !(reply.status != 0 && reply.dataBytes == 0)) io = Io::kError;
    }
    if (io == Io::kOk && reply.dataBytes > 0) io = recvBounded(fd, in, reply.dataBytes, t0);
    if (io != Io::kOk) {
        breakConnection(fd);
        completeOverlapped(overlapped, 0xC0000001u, 0);
        setLastError(errorOfIo(io));
        return false;
    }
    if (reply.status != 0) {
        completeOverlapped(overlapped, reply.status, 0);
        setLastError(win32FromNtStatus(reply.status));
        return false;
    }
    const u32 bytes = major == DevWire::kMjRead ? reply.dataBytes
                                                : (reply.information < count ? reply.information : count);
    if (done) *done = bytes;
    completeOverlapped(overlapped, 0, bytes);
    setLastError(0);
    return true;
}

}  // namespace

u32 win32FromNtStatus(u32 ntStatus) {
    struct Map {
        u32 status, error;
    };
    static constexpr Map kMap[] = {
        {0x00000000u, kErrorSuccess},
        {0xC0000001u, kErrorGenFailure},           // STATUS_UNSUCCESSFUL
        {0xC0000002u, kErrorInvalidFunction},      // STATUS_NOT_IMPLEMENTED
        {0xC0000008u, kErrorInvalidHandle},        // STATUS_INVALID_HANDLE
        {0xC000000Du, kErrorInvalidParameter},     // STATUS_INVALID_PARAMETER
        {0xC0000010u, kErrorInvalidFunction},      // STATUS_INVALID_DEVICE_REQUEST
        {0xC0000017u, kErrorNotEnoughMemory},      // STATUS_NO_MEMORY
        {0xC0000022u, kErrorAccessDenied},         // STATUS_ACCESS_DENIED
        {0xC0000023u, kErrorInsufficientBuffer},   // STATUS_BUFFER_TOO_SMALL
        {0xC0000034u, kErrorFileNotFound},         // STATUS_OBJECT_NAME_NOT_FOUND
        {0xC0000035u, kErrorAlreadyExists},        // STATUS_OBJECT_NAME_COLLISION
        {0xC0000043u, kErrorSharingViolation},     // STATUS_SHARING_VIOLATION
        {0xC000009Au, kErrorNoSystemResources},    // STATUS_INSUFFICIENT_RESOURCES
        {0xC00000BBu, kErrorNotSupported},         // STATUS_NOT_SUPPORTED
        {0xC0000120u, kErrorOperationAborted},     // STATUS_CANCELLED
    };
    for (const Map& m : kMap)
        if (m.status == ntStatus) return m.error;
    // Success and informational codes are no failure; any other is a general one.
    return (ntStatus >> 30) == 3 || (ntStatus >> 30) == 2 ? kErrorGenFailure : kErrorSuccess;
}

bool isDevicePath(std::string_view path) {
    return path.size() > kDevicePrefix.size() && path.substr(0, kDevicePrefix.size()) == kDevicePrefix;
}

Handle createDeviceFile(const char* path, u32, u32, u32 creation, u32) {
    if (path == nullptr || !isDevicePath(path) || creation < 1 || creation > 5) {
        setLastError(kErrorInvalidParameter);
        return nullptr;
    }
    const std::string_view link = std::string_view(path).substr(kDevicePrefix.size());
    if (link.empty() || link.size() > kMaxLinkName || link.find_first_of("\\/") != std::string_view::npos) {
        setLastError(kErrorFileNotFound);
        return nullptr;
    }
    const int fd = localConnect("@" + DevWire::socketName(nsName(), link));
    if (fd < 0) {
        const int e = errno;
        setLastError(e == ECONNREFUSED || e == ENOENT || e == ENAMETOOLONG ? kErrorFileNotFound
                     : e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ? kErrorNoSystemResources
                                                                                : kErrorGenFailure);
        return nullptr;
    }
    // The host runs CREATE for the new file object and answers.
    DevWire::DevReply reply{};
    const Io io = readReply(fd, &reply, tickCount());
    if (io != Io::kOk || reply.dataBytes != 0) {
        ::close(fd);
        // A host that hangs up at once is a device going away.
        setLastError(io == Io::kClosed ? kErrorFileNotFound : errorOfIo(io == Io::kOk ? Io::kError : io));
        return nullptr;
    }
    if (reply.status != 0) {
        ::close(fd);
        const u32 e = win32FromNtStatus(reply.status);
        setLastError(e == 0 ? kErrorGenFailure : e);
        return nullptr;
    }
    auto* o = new Object;
    o->kind = kKindDevice;
    o->fd = fd;
    lockOf(fd, true);
    setLastError(0);
    return o;
}

bool readDeviceFile(Handle device, void* buffer, u32 count, u32* done, Overlapped* overlapped) {
    return request(device, DevWire::kMjRead, nullptr, buffer, count, done, overlapped);
}

bool writeDeviceFile(Handle device, const void* buffer, u32 count, u32* done, Overlapped* overlapped) {
    return request(device, DevWire::kMjWrite, buffer, nullptr, count, done, overlapped);
}

}  // namespace Win
