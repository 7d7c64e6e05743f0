// The remote file system client: the Host family of functions, each one
// request on the file-system channel (1) to the CN and one reply, carried as a
// RemoteFileSystemPacket (SrvFt.h), run-length coded when that is shorter.
// The per-thread last error holds a Win32 code (0 after a success).
//
// Callers: PC programs, the file and tree copy (SrvFt_copy.cpp), the
// definition installation, exit_board (HostCloseFileSystem). Any thread; the
// channel lock makes one request outstanding at a time on channel 1.
//
// One exchange (RemoteFTService):
//   no link -> 10 | channel not open -> 21 | data above 993 -> 24
//   coded or plain form chosen; a request that does not fit the link's frame -> 24
//   channel lock -> free packet (none before the deadline: 31)
//   -> send and wait for the reply; a link resynchronisation (4208) sends the
//      request again with a new packet, until the request's deadline (1053)
//   -> no reply in time: 1053; any other failure: 31
//   -> reply: the opcode must come back; an error reply carries a code (a
//      code of 0 or a reply shorter than its code gives 31 and 24); data is
//      copied or decoded, never past what the caller asked for (else 24)
//
// Invariants:
//  1. Every packet taken is sent (the channel layer takes it over) or released.
//  2. A function fails with its failure result and a last error whenever one
//     of its outputs could not be filled from a reply of the expected length.
//  3. Names and texts handed back to the caller are NUL-terminated inside the
//     caller's buffer.
// Never: hold the global lock across an exchange; copy a reply past the
// caller's buffer.
#include "SrvFt.h"

#include "Edge.h"
#include "ChanInternal.h"
#include "Compress.h"

#include <atomic>
#include <cstring>

namespace {

// Atomic because setRemoteFsTimeoutMs may run while other threads send. exchange loads it once for
// each request, so a new value applies to the next request and not to one already under way.
std::atomic<u32> gTimeoutMs{kFsDefaultTimeoutMs};

// Failure result of the functions that give back a handle or attributes, where 0 could be a real
// value. It has the same bits as Win32's INVALID_HANDLE_VALUE cut to 32 bits and
// INVALID_FILE_ATTRIBUTES.
constexpr u32 kFailHandle = 0xFFFFFFFFu;

// Checks one reply and unpacks its data straight into the caller's buffer. Data that does not fit
// is refused with 24, not cut short, and replyLen is written only on success.
u32 parseReply(u8 op, const u8* rep, u32 rl, void* reply, u32 cap, u32* replyLen) {
    // Has to come first: the flags byte and the subtraction below need a reply of at least
    // kFsHeaderBytes bytes, otherwise dl would wrap to a huge length.
    if (const u32 e = serviceReplyError(op, rep, rl, kFsHeaderBytes, kFsFlagError)) return e;
    const u8 flags = rep[1];
    const u8* data = rep + kFsHeaderBytes;
    const u32 dl = rl - kFsHeaderBytes;
    // A caller's buffer larger than the protocol's data limit does not loosen the check; the
    // smaller of the two counts.
    const u32 limit = cap < kFsMaxData ? cap : kFsMaxData;
    u32 n = 0;
    if (flags & kFsFlagCoded) {
        const RleResult r = rleDecode(data, dl, static_cast<u8*>(reply), limit);
        if (!r.complete) return kW32BadLength;
        n = r.written;
    } else {
        if (dl > limit) return kW32BadLength;
        // The copy is skipped for an empty reply, so a request that expects no data may pass a
        // null buffer.
        if (dl) std::memcpy(reply, data, dl);
        n = dl;
    }
    if (replyLen) *replyLen = n;
    return 0;
}

// Does the work of RemoteFTService: checks link, channel and request, sends, then hands the reply
// to parseReply. It returns a Win32 code, which RemoteFTService stores as the last error.
u32 exchange(u8 op, const void* request, u32 reqLen, void* reply, u32 cap, u32* replyLen) {
    if (!serviceLinkUp()) return kW32BadEnvironment;
    // Read once into h, so the value that validRecord accepts is the same one the request is sent
    // on, even if the field changes meanwhile.
    const u32 h = __atomic_load_n(&gProc.PRam->hPortRemoteFileSystem, __ATOMIC_ACQUIRE);
    if (!validRecord(h)) return kW32NotReady;
    setHostLastError(0);
    // This limit must hold before the coding step, because form is sized for the worst case of
    // kFsMaxData input bytes and no more.
    if (reqLen > kFsMaxData || (reqLen > 0 && request == nullptr)) return kW32BadLength;
    u8 form[kRleWorstCase(kFsMaxData)];
    bool coded = false;
    // Fills form with whichever form was chosen; coded says which, and the header flag below must
    // match it or the receiver would misread the data.
    const u32 n = rleChooseForm(static_cast<const u8*>(request), reqLen, form, &coded);
    // The length is tested after coding, so a request too long in plain form can still go out when
    // its coded form fits both the link's frame and a packet.
    if (kFsHeaderBytes + n > dlMaxDataSize() || kFsHeaderBytes + n > kMaxPacketPayload) return kW32BadLength;

    const u8 head[kFsHeaderBytes] = {op, static_cast<u8>(coded ? kFsFlagCoded : 0)};
    u8* rep = nullptr;
    u32 rl = 0;
    const u32 e = serviceSendReceive({h, gTimeoutMs.load(), kW32GenFailure, head, kFsHeaderBytes, form, n}, &rep, &rl);
    if (e != 0) return e;
    // The reply data lies inside the packet, so it is parsed before the release. The code is kept
    // in r so that the packet is released on a parse failure too.
    const u32 r = parseReply(op, rep, rl, reply, cap, replyLen);
    release_packet(rep);
    return r;
}

// ---- request building -----------------------------------------------------------------

bool haveLink() {
    // The exports test this before their own arguments, so without a link the caller gets last
    // error 10 even when a pointer is also null.
    if (serviceLinkUp()) return true;
    setHostLastError(kW32BadEnvironment);
    return false;
}

// Request data under construction; a failed append records the Win32 code.
struct Req {
    // Left uninitialised on purpose of size only: the first n bytes are the ones sent, so every
    // append must write exactly the bytes it counts.
    u8 b[kFsMaxData];
    u32 n = 0;
    // The first failure sticks: later appends do nothing and call reports it. Builders can
    // therefore append several fields in a row without testing each one.
    u32 error = 0;
    void put32(u32 v) {
        // With the limit of 993, a value appended at n = 989 just fits (989 + 4 = 993), while at n
        // = 990 it fails and leaves b and n as they were.
        if (error == 0 && n + 4 > kFsMaxData) error = kW32BadLength;
        if (error) return;
        putU32(b + n, v);
        n += 4;
    }
    // k must be small enough that n + k does not wrap. The callers keep to this: names are at most
    // 251 bytes with their NUL, and file data is cut to fileDataChunk.
    void bytes(const void* p, u32 k) {
        if (error == 0 && n + k > kFsMaxData) error = kW32BadLength;
        if (error) return;
        std::memcpy(b + n, p, k);
        n += k;
    }
    // A NUL-terminated name of at most 250 characters.
    void name(const char* s) {
        if (error) return;
        if (s == nullptr) {
            error = kW32InvalidParameter;
            return;
        }
        // Looks at no more than 251 bytes, so a text without a terminator is not followed further;
        // a result of 251 means the name is too long.
        const size_t len = ::strnlen(s, kFsMaxName + 1);
        if (len > kFsMaxName) {
            error = kW32BufferOverflow;
            return;
        }
        // The NUL travels with the name and marks where the next field starts: the names "A" and
        // "BC" become the five bytes A, 0, B, C, 0.
        bytes(s, static_cast<u32>(len + 1));
    }
};

// Runs the request; false (last error set) when it could not be built or failed.
bool call(u8 op, const Req& q, u8* out, u32 cap, u32* len) {
    // A request that could not be built ends here with its own code and nothing is sent.
    if (q.error) {
        setHostLastError(q.error);
        return false;
    }
    *len = 0;
    // RemoteFTService sets the last error either way, so a success also clears an older code.
    return RemoteFTService(op, q.b, q.n, out, cap, len) == 0;
}

// Called after an exchange that itself succeeded, and so left the last error at 0, when the reply
// has the wrong length. The false it returns becomes 0 in the numeric functions; those that fail
// with kFailHandle return that value explicitly.
bool badLength() {
    setHostLastError(kW32BadLength);
    return false;
}

// A request whose reply is exactly one u32.
bool callU32(u8 op, const Req& q, u32* value) {
    // Larger than the four bytes expected, so a slightly longer reply arrives and is refused by
    // the length test; one above eight bytes already fails in parseReply. Both give 24.
    u8 out[8];
    u32 len = 0;
    if (!call(op, q, out, sizeof out, &len)) return false;
    if (len != 4) return badLength();
    *value = getU32(out);
    return true;
}

// A result of 0 can mean a failed request or a 0 sent by the CN. The last error tells them apart,
// since a completed exchange leaves it at 0.
i32 resultOf(u8 op, const Req& q) {
    u32 v = 0;
    return callU32(op, q, &v) ? static_cast<i32>(v) : 0;
}

i32 nameResult(u8 op, const char* name) {
    if (!haveLink()) return 0;
    Req q;
    q.name(name);
    return resultOf(op, q);
}

// Sends any single u32, not just a handle: the two synchronise functions pass a mode and a
// constant through it.
i32 handleResult(u8 op, u32 handle) {
    if (!haveLink()) return 0;
    Req q;
    q.put32(handle);
    return resultOf(op, q);
}

i32 plainResult(u8 op) {
    if (!haveLink()) return 0;
    return resultOf(op, Req{});
}

// Bytes of file data one read or write request carries beside its handle;
// 0 (last error 24) when the link carries none.
u32 fileDataChunk() {
    // Four bytes are kept free for the handle of a write, or for the result that leads a read
    // reply: 993 - 4 = 989 bytes at most.
    u32 chunk = GetMaxRemoteFileSystemDataSize();
    if (chunk > kFsMaxData - 4) chunk = kFsMaxData - 4;
    // The read and write loops must not start with a chunk of 0: each request would move no bytes,
    // never count as short, and the loop might not end.
    if (chunk == 0) setHostLastError(kW32BadLength);
    return chunk;
}

// Copies a find-data record from a reply, its names terminated.
void copyFindData(const u8* src, WIN32_FIND_DATAA* data) {
    // The caller must already have checked that the reply holds kFindDataBytes bytes from src;
    // nothing is checked here.
    std::memcpy(data, src, sizeof *data);
    // Overwrites the last element whatever it holds, so a name that fills the whole field loses
    // its last character rather than its end mark.
    data->cFileName[sizeof data->cFileName - 1] = '\0';
    data->cAlternateFileName[sizeof data->cAlternateFileName - 1] = '\0';
}

// FILE_FINDFIRST or FILE_REFIND: the handle, and the record when it is valid.
u32 findRequest(u8 op, const Req& q, WIN32_FIND_DATAA* data) {
    u8 out[4 + kFindDataBytes];
    u32 len = 0;
    if (!call(op, q, out, sizeof out, &len)) return kFailHandle;
    if (len < 4) return badLength(), kFailHandle;
    // With the failure handle the record may be missing and data stays untouched; with any other
    // handle a reply without the full record is an error.
    const u32 h = getU32(out);
    if (h != kFailHandle) {
        if (len != 4 + kFindDataBytes) return badLength(), kFailHandle;
        copyFindData(out + 4, data);
    }
    return h;
}

}  // namespace

// The record is copied from the reply byte for byte, so the structure must have exactly the size
// and layout used on the wire. These checks stop the build on a platform where it differs.
static_assert(sizeof(WIN32_FIND_DATAA) == kFindDataBytes);
// 4 bytes of attributes, three times of 8 and four u32 of 4 come before the name: 4 + 24 + 16 =
// 44.
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == 44);
static_assert(sizeof(FILETIME) == 8);

void setRemoteFsTimeoutMs(u32 timeoutMs) { gTimeoutMs.store(timeoutMs); }
u32 remoteFsTimeoutMs() { return gTimeoutMs.load(); }

u32 RemoteFTService(u8 opcode, const void* request, u32 requestLen, void* reply, u32 replyCap,
                    u32* replyLen) {
    // Whatever code comes out here replaces the last error, so a caller that wants another code,
    // as badLength does, has to set it after this call.
    const u32 r = serviceGuarded(replyLen, [&] { return exchange(opcode, request, requestLen, reply, replyCap, replyLen); });
    setHostLastError(r);
    return r;
}

u32 InstallRemoteFileSystem() {
    // Tested first because the next line forms the address of a field inside PRam. That field is
    // the handle exchange reads, and requests give 21 until it holds a valid one.
    if (gProc.PRam == nullptr) return kErrInstallFileTransferServerError;
    return installServiceChannel(&gProc.PRam->hPortRemoteFileSystem, 1, kErrInstallFileTransferServerError);
}

// ---- exports ------------------------------------------------------------------------

NXAPI uint32_t HostGetMaxPacket(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return GetMaxRemoteFileSystemDataSize();
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostGetLastError(void) {
    return edgeValue(kW32GenFailure, [&]() -> uint32_t {
        // Without a channel the answer is 10 whatever was stored before, and the stored code of
        // this thread is replaced as well.
        if (gProc.PrivateCOM_ComunicationChannel == 0) setHostLastError(kW32BadEnvironment);
        return threadState().hTlsLastError;
    }, noteHostEdgeFailure);
}

// The unnamed parameters keep the Win32 CreateFile argument order but are not sent to the CN.
NXAPI uint32_t HostCreateFile(const char* name, uint32_t access, uint32_t, void*, uint32_t creation,
                              uint32_t flagsAndAttributes, uint32_t) {
    return edgeValue(kFailHandle, [&]() -> uint32_t {
        if (!haveLink()) return kFailHandle;
        Req q;
        // Run first only for its checks on null and length; they make the strlen and the copy
        // below stay inside fileName.
        q.name(name);
        if (q.error == 0) {
            u8 fileName[kFsCreateNameBytes] = {};
            std::memcpy(fileName, name, std::strlen(name));
            // Drops the name just appended and puts a field of fixed width in its place, padded
            // with zeros, so access, creation and flags sit at fixed offsets.
            q.n = 0;
            q.bytes(fileName, sizeof fileName);
            q.put32(access);
            q.put32(creation);
            q.put32(flagsAndAttributes);
        }
        u32 h = kFailHandle;
        return callU32(FILE_CREATE, q, &h) ? h : kFailHandle;
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostWriteFile(uint32_t handle, const void* buffer, uint32_t count, uint32_t* written,
                            void*) {
    return edgeValue(0, [&]() -> int32_t {
        // Cleared before any check, so an early failure never leaves an old count with the caller.
        if (written) *written = 0;
        if (!haveLink()) return 0;
        setHostLastError(0);
        if (count == 0) return 1;
        if (buffer == nullptr) return setHostLastError(kW32InvalidParameter), 0;
        const u32 chunk = fileDataChunk();
        if (chunk == 0) return 0;
        const u8* src = static_cast<const u8*>(buffer);
        u32 total = 0;
        bool ok = true;
        // One request per chunk: with a chunk of 989, a write of 2000 bytes goes out as 989, 989
        // and 22. Each request waits for its reply before the next starts.
        while (total < count) {
            const u32 k = count - total < chunk ? count - total : chunk;
            Req q;
            q.put32(handle);
            q.bytes(src + total, k);
            u32 w = 0;
            if (!callU32(FILE_WRITE, q, &w)) {
                ok = false;
                break;
            }
            // A count above what was sent cannot be right, and adding it could push total past
            // count and make count - total wrap.
            if (w > k) {
                ok = badLength();
                break;
            }
            total += w;
            if (w < k) break;  // the CN took fewer bytes: no further chunk
        }
        // Also set after a failure in a later chunk: the bytes the CN confirmed before it are
        // reported, while the result is 0.
        if (written) *written = total;
        return ok && total == count ? 1 : 0;
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostReadFile(uint32_t handle, void* buffer, uint32_t count, uint32_t* read, void*) {
    return edgeValue(0, [&]() -> int32_t {
        if (read) *read = 0;
        if (!haveLink()) return 0;
        setHostLastError(0);
        // Unlike HostWriteFile, a count of 0 gives 0 here, with the last error cleared.
        if (count == 0) return 0;
        if (buffer == nullptr) return setHostLastError(kW32InvalidParameter), 0;
        const u32 chunk = fileDataChunk();
        if (chunk == 0) return 0;
        u8* dst = static_cast<u8*>(buffer);
        u32 total = 0;
        i32 result = 0;
        while (total < count) {
            const u32 k = count - total < chunk ? count - total : chunk;
            Req q;
            q.put32(handle);
            q.put32(k);
            u8 out[kFsMaxData];
            u32 len = 0;
            if (!call(FILE_READ, q, out, sizeof out, &len)) {
                result = 0;
                break;
            }
            // len < 4 is tested first, because len - 4 would otherwise wrap. The upper bound keeps
            // the copy inside the part of the caller's buffer meant for this chunk.
            if (len < 4 || len - 4 > k) {  // never more than was asked for
                result = badLength();
                break;
            }
            // Each chunk replaces the result, so the caller sees that of the last one; a failed
            // chunk turns it to 0 although earlier bytes are already in the buffer and counted.
            result = static_cast<i32>(getU32(out));
            std::memcpy(dst + total, out + 4, len - 4);
            total += len - 4;
            // A short chunk ends the read. Asking 2000 bytes of a file of 1000 with a chunk of 989
            // brings 989, then 11, and no third request is made.
            if (result == 0 || len - 4 < k) break;
        }
        if (read) *read = total;
        return result;
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostCloseHandle(uint32_t handle) {
    return edgeValue(0, [&]() -> int32_t {
        return handleResult(FILE_CLOSE, handle);
    }, noteHostEdgeFailure);
}
NXAPI int32_t HostDeleteFile(const char* name) {
    return edgeValue(0, [&]() -> int32_t {
        return nameResult(FILE_DELETE, name);
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostFindFirstFile(const char* pattern, WIN32_FIND_DATAA* data) {
    return edgeValue(kFailHandle, [&]() -> uint32_t {
        if (!haveLink()) return kFailHandle;
        if (data == nullptr) return setHostLastError(kW32InvalidParameter), kFailHandle;
        Req q;
        q.name(pattern);
        return findRequest(FILE_FINDFIRST, q, data);
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostFindNextFile(uint32_t handle, WIN32_FIND_DATAA* data) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        if (data == nullptr) return setHostLastError(kW32InvalidParameter), 0;
        Req q;
        q.put32(handle);
        u8 out[4 + kFindDataBytes];
        u32 len = 0;
        if (!call(FILE_FINDNEXT, q, out, sizeof out, &len)) return 0;
        if (len < 4) return badLength();
        const u32 r = getU32(out);
        // A result of 0 comes without a usable record, so data is left as it was; any other result
        // must bring the complete record.
        if (r != 0) {
            if (len != 4 + kFindDataBytes) return badLength();
            copyFindData(out + 4, data);
        }
        return static_cast<i32>(r);
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostFindClose(uint32_t handle) {
    return edgeValue(0, [&]() -> int32_t {
        return handleResult(FILE_FINDCLOSE, handle);
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostMoveFile(const char* oldName, const char* newName) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        Req q;
        // Two names of the longest kind take 2 * 251 = 502 bytes, so both fit one request.
        q.name(oldName);
        q.name(newName);
        return resultOf(FILE_RENAME, q);
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostGetLogicalDrives(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return static_cast<u32>(plainResult(FILE_GETLOGICALDRIVES));
    }, noteHostEdgeFailure);
}
NXAPI int32_t HostCreateDirectory(const char* name) {
    return edgeValue(0, [&]() -> int32_t {
        return nameResult(FILE_CREATEDIRECTORY, name);
    }, noteHostEdgeFailure);
}
NXAPI int32_t HostRemoveDirectory(const char* name) {
    return edgeValue(0, [&]() -> int32_t {
        return nameResult(FILE_REMOVEDIRECTORY, name);
    }, noteHostEdgeFailure);
}
NXAPI int32_t HostSetCurrentDirectory(const char* name) {
    return edgeValue(0, [&]() -> int32_t {
        return nameResult(FILE_SETCURRENTDIRECTORY, name);
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostGetCurrentDirectory(uint32_t length, char* buffer) {
    return edgeValue(0, [&]() -> uint32_t {
        if (!haveLink()) return 0;
        if (length == 0) return setHostLastError(kW32BufferOverflow), 0;
        if (buffer == nullptr) return setHostLastError(kW32InvalidParameter), 0;
        // The CN is never asked for more text than the caller's buffer holds or one packet
        // carries.
        const u32 ask = length < HostGetMaxPacket() ? length : HostGetMaxPacket();
        Req q;
        q.put32(ask);
        u8 out[kFsMaxData];
        u32 len = 0;
        if (!call(FILE_GETCURRENTDIRECTORY, q, out, sizeof out, &len)) return 0;
        if (len < 4 || len > ask) return badLength();
        if (std::memchr(out, 0, len) == nullptr) {
            // Text without a NUL needs one more byte. With length 10, nine bytes are stored with
            // the NUL at index 9, while ten bytes are refused before anything is written to
            // buffer.
            if (len >= length) return setHostLastError(kW32BufferOverflow), 0;
            out[len] = '\0';
            std::memcpy(buffer, out, len + 1);
        } else {
            std::memcpy(buffer, out, len);
        }
        return len;
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostGetFileAttributes(const char* name) {
    return edgeValue(kFailHandle, [&]() -> uint32_t {
        if (!haveLink()) return kFailHandle;
        // An empty name is refused here without a request; a null one passes on to Req::name,
        // which records the invalid parameter.
        if (name != nullptr && name[0] == '\0') return setHostLastError(kW32InvalidName), kFailHandle;
        Req q;
        q.name(name);
        u32 v = kFailHandle;
        return callU32(FILE_GETFILEATTRIBUTES, q, &v) ? v : kFailHandle;
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostSetFileAttributes(const char* name, uint32_t attributes) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        Req q;
        q.put32(attributes);
        q.name(name);
        return resultOf(FILE_SETFILEATTRIBUTES, q);
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostGetFileTime(uint32_t handle, FILETIME* creation, FILETIME* lastAccess,
                              FILETIME* lastWrite) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        Req q;
        q.put32(handle);
        u8 out[32];
        u32 len = 0;
        if (!call(FILE_GETFILETIME, q, out, sizeof out, &len)) return 0;
        // Three times of 8 bytes, each with its low half first: creation at 0, last access at 8,
        // last write at 16. A null pointer skips just that time.
        if (len != 24) return badLength();
        FILETIME* t[3] = {creation, lastAccess, lastWrite};
        for (int i = 0; i < 3; ++i)
            if (t[i]) *t[i] = FILETIME{getU32(out + 8 * i), getU32(out + 8 * i + 4)};
        return 1;
    }, noteHostEdgeFailure);
}

// A time not given travels as 0 (left unchanged by the CN).
NXAPI int32_t HostSetFileTime(uint32_t handle, const FILETIME* creation, const FILETIME* lastAccess,
                              const FILETIME* lastWrite) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        Req q;
        q.put32(handle);
        // The order is fixed and every slot is sent, so the request is 4 + 3 * 8 = 28 bytes even
        // when pointers are null.
        for (const FILETIME* t : {creation, lastAccess, lastWrite}) {
            q.put32(t ? t->dwLowDateTime : 0);
            q.put32(t ? t->dwHighDateTime : 0);
        }
        return resultOf(FILE_SETFILETIME, q);
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostFormat(const char* drive, uint32_t argument) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        if (drive == nullptr) return setHostLastError(kW32InvalidParameter), 0;
        Req q;
        // Just the first character is sent, widened with its sign whatever the platform's plain
        // char is: 'C' goes as 0x43, a byte of 0x80 as 0xFFFFFF80.
        q.put32(static_cast<u32>(static_cast<i32>(static_cast<signed char>(drive[0]))));
        q.put32(argument);
        return resultOf(FILE_FORMAT, q);
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostGetDiskFreeSpace(const char* root, uint32_t* sectorsPerCluster, uint32_t* bytesPerSector,
                                   uint32_t* freeClusters, uint32_t* totalClusters) {
    return edgeValue(0, [&]() -> int32_t {
        if (!haveLink()) return 0;
        Req q;
        q.name(root);
        u8 out[32];
        u32 len = 0;
        if (!call(FILE_GETDISKFREESPACE, q, out, sizeof out, &len)) return 0;
        if (len < 4) return badLength();
        const u32 r = getU32(out);
        if (r != 0) {
            // The result and four counts make 4 + 4 * 4 = 20 bytes. With a result of 0 the counts
            // are not read and the caller's variables stay unchanged.
            if (len != 20) return badLength();
            uint32_t* o[4] = {sectorsPerCluster, bytesPerSector, freeClusters, totalClusters};
            for (int i = 0; i < 4; ++i)
                if (o[i]) *o[i] = getU32(out + 4 + 4 * i);
        }
        return static_cast<i32>(r);
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostGetDriveType(const char* root) {
    return edgeValue(0, [&]() -> uint32_t {
        return static_cast<u32>(nameResult(FILE_GETDRIVETYPE, root));
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostGetFileSize(uint32_t handle, uint32_t* high) {
    return edgeValue(kFailHandle, [&]() -> uint32_t {
        if (!haveLink()) return 0;
        Req q;
        q.put32(handle);
        u8 out[16];
        u32 len = 0;
        if (!call(FILE_GETFILESIZE, q, out, sizeof out, &len)) return 0;
        if (len != 8) return badLength();
        // The low half comes first in the reply: a size of 5 GiB arrives as 0x40000000 followed by
        // 1.
        if (high) *high = getU32(out + 4);
        return getU32(out);
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostGetFullPathName(const char* name, uint32_t length, char* buffer, char** filePart) {
    return edgeValue(0, [&]() -> uint32_t {
        if (filePart) *filePart = nullptr;
        if (!haveLink()) return 0;
        // A length above one packet is refused, not reduced as in HostGetCurrentDirectory.
        if (length > HostGetMaxPacket()) return setHostLastError(kW32BadLength), 0;
        if (length > 0 && buffer == nullptr) return setHostLastError(kW32InvalidParameter), 0;
        Req q;
        q.name(name);
        q.put32(length);
        u8 out[kFsMaxData];
        u32 len = 0;
        if (!call(FILE_GETFULLPATHNAME, q, out, sizeof out, &len)) return 0;
        // The text may not be longer than the length asked for; the two leading u32 take 8 bytes,
        // and testing len < 8 first keeps len - 8 from wrapping.
        if (len < 8 || len - 8 > length) return badLength();
        const u32 result = getU32(out);
        // The second u32 is the CN's own file-part value: the file part is found
        // here, in the caller's buffer.
        const u32 textLen = len - 8;
        if (length > 0) {
            const char* text = reinterpret_cast<const char*>(out + 8);
            u32 n = static_cast<u32>(::strnlen(text, textLen));
            // Reached when the text fills the whole length without a NUL, such as 10 characters
            // for a length of 10. With a result other than 0 this is an error; with 0 the first 9
            // characters are kept.
            if (n >= length) {
                if (result != 0) return setHostLastError(kW32BufferOverflow), 0;
                n = length - 1;
            }
            std::memcpy(buffer, text, n);
            buffer[n] = '\0';
            if (filePart && n > 0) {
                // For "C:\DIR\P.MPF" the part is "P.MPF"; without a backslash it is the whole
                // text. A path that ends in a backslash has no file part and filePart stays null.
                char* last = std::strrchr(buffer, '\\');
                char* part = last ? last + 1 : buffer;
                if (*part != '\0') *filePart = part;
            }
        }
        return result;
    }, noteHostEdgeFailure);
}

NXAPI int32_t HostSetManualSynchronizeMode(uint32_t mode) {
    return edgeValue(0, [&]() -> int32_t {
        return handleResult(FILE_SETMANUALSYNCMODE, mode);
    }, noteHostEdgeFailure);
}
NXAPI int32_t HostForceSynchronize(void) {
    return edgeValue(0, [&]() -> int32_t {
        // The CN gets the constant 1 as its argument; the caller has nothing to choose.
        return handleResult(FILE_FORCESYNC, 1);
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostReFindFile(const char* pattern, const char* firstName, WIN32_FIND_DATAA* data) {
    return edgeValue(kFailHandle, [&]() -> uint32_t {
        if (!haveLink()) return kFailHandle;
        if (data == nullptr) return setHostLastError(kW32InvalidParameter), kFailHandle;
        Req q;
        q.name(pattern);
        if (firstName) q.name(firstName);
        // Without a first name this is the same request as HostFindFirstFile. With one, the
        // request carries both names, the pattern first.
        return findRequest(firstName ? FILE_REFIND : FILE_FINDFIRST, q, data);
    }, noteHostEdgeFailure);
}

NXAPI uint32_t HostCloseFileSystem(void) {
    return edgeValue(0, [&]() -> uint32_t {
        return static_cast<u32>(plainResult(FILE_CLOSEFILESYSTEM));
    }, noteHostEdgeFailure);
}
NXAPI int32_t HostDiskSave(void) {
    return edgeValue(0, [&]() -> int32_t {
        return plainResult(FILE_SAVE_DISK);
    }, noteHostEdgeFailure);
}
NXAPI int32_t HostDiskRestore(void) {
    return edgeValue(0, [&]() -> int32_t {
        return plainResult(FILE_RESTORE_DISK);
    }, noteHostEdgeFailure);
}
