// The CN stand-in's memory image and memory service (see cnsim_mem.h).
//
// Callers: the CN's data-link server thread, once per request on channels 41
// to 59 (or a test's scripted link); the control thread.
// Never: resolve an address range that passes the image's end.
#include "cnsim_mem.h"

#include "Defcn.h"
#include "MemPacket.h"
#include "Shrdchk.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace cnsim {

namespace {

// The one armed fault. What value holds depends on kind: an error code, a byte count or
// milliseconds, and kNak uses none. A default-built MemFault is the "no fault" state.
struct MemFault {
    enum Kind : u8 { kNone, kError, kOversize, kNak, kDelay, kShort };
    Kind kind = kNone;
    u32 value = 0;
    u32 count = 0;  // 0 = every request
};

// State shared by the server thread and the control thread. The mutex is not recursive, so resolve
// and keepChecksum run with it already held and must not lock it themselves.
struct Image {
    std::mutex m;
    u32 base = kMemDefaultBase;
    std::vector<u8> bytes = std::vector<u8>(kMemDefaultBytes, 0);
    u32 textAddress = 0;   // a placed text: its own range after area 0
    std::vector<u8> text;
    MemFault fault;
    u32 dropIn = 0;    // the memory request of this number from now gets no reply (0 = off)
    u32 resyncIn = 0;  // the link resyncs while serving the request of this number
    bool resyncPending = false;
    u32 checksumAt = 0;  // "SHCHK" in the image, 0 = none
};

// Built on first use; C++ makes that initialisation thread-safe.
Image& image() {
    static Image i;
    return i;
}

// Returns a pointer only if the whole range lies in v. Testing off first keeps v.size() - off from
// wrapping. With 0x10000 bytes at 0x200000, a 4-byte access at 0x20FFFE has off 0xFFFE and 2 bytes
// left, so it gets null.
u8* within(std::vector<u8>& v, u32 start, u32 address, u64 bytes) {
    if (v.empty() || address < start) return nullptr;
    const u64 off = address - start;
    if (off > v.size() || bytes > v.size() - off) return nullptr;
    return v.data() + off;
}

// A range must fit wholly in area 0 or wholly in the text; one that runs into the gap between them
// fails. The pointer holds only while the lock is held, since memSetImage and memPlaceText may
// reallocate the vectors.
u8* resolve(void* ctx, u32 address, u64 bytes) {
    auto* i = static_cast<Image*>(ctx);
    if (u8* p = within(i->bytes, i->base, address, bytes)) return p;
    return within(i->text, i->textAddress, address, bytes);
}

// The stored checksum follows one unit of a checksummed write (under the
// image's lock, inside the memory server).
void keepChecksum(void* ctx, u32 newValue, u32 oldValue) {
    auto* i = static_cast<Image*>(ctx);
    if (i->checksumAt == 0) return;
    // Adjusts the stored word from the old and new unit instead of summing the area again. It is
    // looked up in area 0 only, and an address outside it skips the update.
    if (u8* p = within(i->bytes, i->base, i->checksumAt, 4)) putU32(p, chkfile::incrUpdate(getU32(p), newValue, oldValue));
}

// The result points at i, so use it only under the image's lock.
MemSpace spaceOf(Image& i) { return MemSpace{resolve, &i, false, keepChecksum}; }

// True when this request's reply is lost: a drop, or a resync asked of the link.
bool takeSilence() {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    // A request taken by the drop returns here and does not count towards resyncIn: with both at
    // 1, the next request is dropped and the one after it resyncs.
    if (i.dropIn != 0 && --i.dropIn == 0) return true;
    if (i.resyncIn != 0 && --i.resyncIn == 0) {
        i.resyncPending = true;
        return true;
    }
    return false;
}

bool takeFault(MemFault* out) {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    if (i.fault.kind == MemFault::kNone) return false;
    *out = i.fault;
    // The copy is taken before the countdown, so the last counted request still gets the fault;
    // with count 2 the second call disarms it. A count of 0 never runs down.
    if (i.fault.count != 0 && --i.fault.count == 0) i.fault = MemFault{};
    return true;
}

}  // namespace

void memSetImage(u32 base, u32 bytes) {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    i.base = base;
    i.bytes.assign(bytes, 0);
    // The text's address was worked out from the old base and size, so it goes along with them.
    i.text.clear();
    i.textAddress = 0;
    i.checksumAt = 0;
}

void memSetChecksumAt(u32 address) {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    i.checksumAt = address;
}

u32 memWrite(u32 address, const void* data, u32 count, u32 size, u16 memType) {
    if (count == 0 || count > kMemMaxCount || !memValidSize(size)) return kErrInvalidResourceType;
    const u64 bytes = static_cast<u64>(count) * size;
    // The buffer has room for a 4-byte error code even when less is written: one byte gives a
    // request of header + 1 in a buffer of header + 4.
    std::vector<u8> pkt(kMemHeaderBytes + (bytes < 4 ? 4 : bytes));
    memPutHeader(pkt.data(), kMemOpWrite, memTypeFlags(memType), memEncodeDataSize(count, size), address);
    std::memcpy(pkt.data() + kMemHeaderBytes, data, bytes);
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    const u32 n = memServe(pkt.data(), static_cast<u32>(kMemHeaderBytes + bytes), static_cast<u32>(pkt.size()), spaceOf(i));
    return n > kMemHeaderBytes && (pkt[1] & kMemFlagError) ? getU32(pkt.data() + kMemHeaderBytes) : 0;
}

u32 memPlaceText(const void* data, u32 bytes) {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    // Rounds area 0's size up to 16 and adds the gap: 0x10000 bytes at 0x200000 put the text at
    // 0x210100, and 8 bytes put it at base + 0x110.
    i.textAddress = i.base + ((static_cast<u32>(i.bytes.size()) + 15) & ~15u) + kMemTextGap;
    i.text.assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + bytes);
    return i.textAddress;
}

u32 memImageFromDefcn(const std::string& path, u32 base) {
    // A failed compile returns before the image is touched.
    if (u32 e = defcnCompileFile(path.c_str(), false)) return e;
    u32 bytes = defcnSpaceBytes();
    // An empty image would resolve no address at all.
    if (bytes == 0) bytes = 8;
    memSetImage(base, bytes);
    return 0;
}

u32 memBase() { return image().base; }
u32 memBytes() {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    return static_cast<u32>(i.bytes.size());
}

bool memPeek(u32 address, void* out, u32 bytes) {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    const u8* p = resolve(&i, address, bytes);
    if (p == nullptr) return false;
    std::memcpy(out, p, bytes);
    return true;
}

// Writes the bytes directly, so unlike memWrite it leaves the stored checksum as it was.
bool memPoke(u32 address, const void* data, u32 bytes) {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    u8* p = resolve(&i, address, bytes);
    if (p == nullptr) return false;
    std::memcpy(p, data, bytes);
    return true;
}

void memReset() {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    i.fault = MemFault{};
    i.dropIn = i.resyncIn = 0;
    i.resyncPending = false;
    // Zeroed in place: base, size and checksumAt stay, but a checksum stored in the image becomes
    // 0 too.
    std::fill(i.bytes.begin(), i.bytes.end(), 0);
}

bool memTakeResync() {
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    // Read and cleared under one lock, so two resyncs served before this call are reported as one.
    const bool r = i.resyncPending;
    i.resyncPending = false;
    return r;
}

u32 serveMem(Request& r) {
    if (r.capacity < kMemHeaderBytes + 4 || r.length > r.capacity) return kNoReply;
    // Comes before takeFault, so a silenced request neither changes the image nor uses up a
    // fault's count.
    if (takeSilence()) return kDropReply;
    MemFault f;
    // The count is spent here whatever the request is: a write uses up one "short" or "oversize"
    // without being altered.
    const bool faulted = takeFault(&f);
    if (faulted && f.kind == MemFault::kNak) return kNoReply;
    // Sleeps before the image's lock is taken, so control commands are not held up; the request is
    // then served normally.
    if (faulted && f.kind == MemFault::kDelay) std::this_thread::sleep_for(std::chrono::milliseconds(f.value));
    if (faulted && f.kind == MemFault::kError) {
        // Zeroes the missing part of a truncated header so that the error reply is not built on
        // stale bytes. The requested access is not carried out.
        if (r.length < kMemHeaderBytes) std::memset(r.data + r.length, 0, kMemHeaderBytes - r.length);
        return memErrorReply(r.data, f.value);
    }
    Image& i = image();
    u32 n = 0;
    {
        std::lock_guard<std::mutex> g(i.m);
        n = memServe(r.data, r.length, r.capacity, spaceOf(i));
    }
    if (faulted && f.kind == MemFault::kShort && r.data[0] == kMemOpRead && !(r.data[1] & kMemFlagError)) {
        u32 c = 0, s = 0;
        memDecodeDataSize(getU16(r.data + 2), &c, &s);
        // Rounds down to whole elements, never more than were read: 10 bytes of 4-byte elements
        // keep 2, and 3 bytes keep none.
        const u32 keep = s == 0 ? 0 : (f.value / s < c ? f.value / s : c);
        putU16(r.data + 2, keep == 0 ? 0 : memEncodeDataSize(keep, s));
        n = kMemHeaderBytes + keep * s;
    }
    if (faulted && f.kind == MemFault::kOversize && r.data[0] == kMemOpRead && !(r.data[1] & kMemFlagError)) {
        const u32 extra = f.value;
        u32 c = 0, s = 0;
        memDecodeDataSize(getU16(r.data + 2), &c, &s);
        if (s == 0) s = 1;
        // Rounds up to whole elements: 10 extra bytes of 4-byte elements become 3 elements, 12
        // bytes. If they pass the capacity or the count limit, the normal answer goes out.
        const u32 more = (extra + s - 1) / s;
        if (n + more * s <= r.capacity && c + more <= kMemMaxCount) {
            std::memset(r.data + n, 0xEE, more * s);
            n += more * s;
            putU16(r.data + 2, memEncodeDataSize(c + more, s));
        }
    }
    return n;
}

bool memCommand(const std::string& line, std::string* answer) {
    std::istringstream in(line);
    std::string cmd, kind;
    in >> cmd;
    if (cmd != "memfault") return false;
    in >> kind;
    if (kind == "drop" || kind == "resync") {
        u32 n = 1;
        // A failed extraction can leave 0 in n, so the default is set again.
        if (!(in >> n)) n = 1;
        if (n == 0) {
            *answer = "error memfault " + kind + " needs N of 1 or more";
            return true;
        }
        Image& i = image();
        std::lock_guard<std::mutex> g(i.m);
        (kind == "drop" ? i.dropIn : i.resyncIn) = n;
        *answer = "ok";
        return true;
    }
    MemFault f;
    f.count = 1;
    if (kind == "clear") {
        // The empty fault is stored by the common code at the end, once this block's lock is
        // released. A resync already pending is not withdrawn.
        f = MemFault{};
        Image& i = image();
        std::lock_guard<std::mutex> g(i.m);
        i.dropIn = i.resyncIn = 0;
    } else {
        if (kind == "error") f.kind = MemFault::kError;
        else if (kind == "oversize") f.kind = MemFault::kOversize;
        else if (kind == "delay") f.kind = MemFault::kDelay;
        else if (kind == "nak") f.kind = MemFault::kNak;
        else if (kind == "short") f.kind = MemFault::kShort;
        else {
            *answer = "error unknown memfault";
            return true;
        }
        // nak takes no value, so its first number is N: "nak 3" hits three requests, while "error
        // 3" hits one with code 3.
        if (f.kind != MemFault::kNak && !(in >> f.value)) {
            *answer = "error memfault needs a value";
            return true;
        }
        u32 n = 1;
        if (in >> n) f.count = n;
    }
    Image& i = image();
    std::lock_guard<std::mutex> g(i.m);
    // Replaces any fault still armed; only "clear" also cancels a waiting drop or resync.
    i.fault = f;
    *answer = "ok";
    return true;
}

}  // namespace cnsim
