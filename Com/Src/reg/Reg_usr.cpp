// The user register calls: a program's reads and writes of shared variables
// by descriptor (get_reg_by_name) and element index. Each call checks the
// descriptor against the call in a fixed order, computes the element's byte
// offset, routes the access (on the CN for area 0 while a channel type is in
// use, else this process's mapping) and passes the register's type down so
// that the local layer applies RETAIN write-through and the CHKSUM update.
//
// Callers: programs, the structure-path calls, the system-error ring, the LRB
// inputs thread, the board-variable start-up and the checksum saver; any
// thread, many times a cycle.
//
// Invariants:
//  1. A failing check returns its code and nothing is read or written.
//  2. No access reaches past the mapping of its area: an area id of 10 or
//     more or an area not mapped gives 4148, bytes past the mapping 4105.
//  3. This layer holds no lock; local writes take the global lock below.
// Never: validate the check word (folded path descriptors carry a stale one).
#include "RWMem.h"
#include "Edge.h"
#include "RegRemote.h"
#include "RegTable.h"
#include "Vars.h"

#include <algorithm>
#include <memory>
#include <new>

// Turns a descriptor and an element index into one transfer, either through a pointer into this
// process's mapping or to an address on the CN. A call first checks the descriptor, then
// elementOffset gives the byte position, regRoute or its inlined form routeOf picks the side, and
// the RWMem functions or a slot of gRemote do the work. The multi calls collect accepted entries
// in a MultiBatch and send them as one batch on one route. The shared state is gRemote, gProc and
// this flag: while it is 0 regRemoteArea answers false, so all areas are local.
int bImComClient = 1;

namespace {

constexpr u16 kRegReadOnly = 0x0080;
// Marks a descriptor whose iOff is already the full offset in its area. The calls here refuse
// descriptors without it and never add a base register; foldPath sets it on the descriptors it
// builds.
constexpr u16 kRegAbsolute = 0x1000;
constexpr u16 kRegString = 0x8000;
// Also the length of the arrays in MultiBatch, so a multi call must compare its count with this
// before it fills them.
constexpr u32 kMaxMultiEntries = 30;
// Size of the on-stack copy in write_regstring; a string of this many bytes or more is copied to
// the heap.
constexpr u32 kStringStackBytes = 255;

u32 notImplemented() { return kErrFunctionNotImplemented; }

// Holds a copy of the slots given to regSetRemoteOps. A slot left null makes its call return 4118
// instead of being called.
RegRemoteOps gRemote{};

bool readOnly(const s_reg* r) { return (r->type & kRegReadOnly) != 0; }
bool absolute(const s_reg* r) { return (r->type & kRegAbsolute) != 0; }

// Widens to 64 bits before multiplying, so a large iOff cannot wrap past the range check. With
// iOff 0xFFFFFFF0, index 4 and size 8 the result is 0x100000010, which routeOf can refuse; in 32
// bits it would be 0x10 and look valid.
u64 elementOffset(const s_reg* r, u32 index, u32 size) {
    return static_cast<u64>(r->iOff) + static_cast<u64>(index) * size;
}

// The remote slots with their 4118 stand-ins.
u32 remoteRead(u32 a, u32 count, u32 size, void* out, u16* got) {
    // count is the number of elements and size the bytes of each, so a string travels as n
    // elements of size 1.
    return gRemote.read ? gRemote.read(gRemote.ctx, a, count, size, out, got) : notImplemented();
}
u32 remoteWrite(u32 a, u32 count, u32 size, const void* data, u16* put, u16 memType) {
    return gRemote.write ? gRemote.write(gRemote.ctx, a, count, size, data, put, memType) : notImplemented();
}
// op is 1 to set the mask's bits and 0 to reset them. The mask goes by address, and size tells how
// many of its bytes count.
u32 remoteDrive(u32 a, u32 size, const void* mask, u16 memType, u32 op) {
    return gRemote.drive ? gRemote.drive(gRemote.ctx, a, size, mask, memType, op) : notImplemented();
}

// Reads one element of size bytes (1, 2, 4 or 8) on its route.
u32 readElement(const RegRoute& rt, u32 size, void* out) {
    if (rt.remote) return remoteRead(rt.remoteAddress, 1, size, out, nullptr);
    return ReadLocalMem(rt.local, 1, size, out, nullptr);
}

// Checks of the typed writes and the bit writes (invariant 1).
u32 checkWrite(const s_reg* r, u16 index, u32 size) {
    // The order of the checks decides which code a descriptor with several faults gives: a
    // read-only one with a bad index reports the write error, not 4105. The null test must stay
    // first because the later ones read the fields.
    if (r == nullptr) return kErrInvalidResourceType;
    if (readOnly(r)) return kErrInvalidSharedWrite;
    if (!absolute(r)) return kErrInvalidResourceType;
    if (index > r->iMax) return kErrInvalidResourceOffset;
    // The descriptor's element size must equal the width of the call, so a word call on a byte
    // register gives 4101 instead of touching the neighbouring element.
    if (r->iSiz != size) return kErrInvalidResourceType;
    return 0;
}

// The same checks in the same order as checkWrite, less the read-only test, since a read-only
// register may be read.
u32 checkRead(const s_reg* r, u16 index, u32 size) {
    if (r == nullptr) return kErrInvalidResourceType;
    if (!absolute(r)) return kErrInvalidResourceType;
    if (index > r->iMax) return kErrInvalidResourceOffset;
    if (r->iSiz != size) return kErrInvalidResourceType;
    return 0;
}

// Bit calls take a 32-bit mask, so 8-byte elements are refused.
bool bitSize(u32 size) { return size == 1 || size == 2 || size == 4; }

// Gives 0xFF for size 1 and 0xFFFF for size 2. Size 4 is handled apart because shifting a 32-bit
// value by 32 is undefined in C++.
u32 widthMask(u32 size) { return size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1); }

// The route of one multi entry, congruent with the call's route.
u32 entryRoute(const s_reg* r, u32 index, bool remote, RegRoute* rt) {
    // One batch is sent whole to one side, so an entry on the other side than the first is refused
    // with 4101. The caller must have checked r for null before this.
    if (bImComClient && regRemoteArea(r->iSharedId) != remote) return kErrInvalidResourceType;
    return regRoute(r->iSharedId, elementOffset(r, index, r->iSiz), r->iSiz, rt);
}

}  // namespace

// ---- routes --------------------------------------------------------------------------

void regSetRemoteOps(const RegRemoteOps* ops) { gRemote = ops ? *ops : RegRemoteOps{}; }
const RegRemoteOps& regRemoteOps() { return gRemote; }

// Only area 0 can lie on the CN, and only while a communication channel is set and this process
// acts as a client. The multi calls and move_reg also use this to compare routes before any
// address is computed.
bool regRemoteArea(u32 sharedId) {
    return gProc.PrivateCOM_ComunicationChannel != 0 && sharedId == 0 && bImComClient;
}

namespace {
// The route itself, inlined into the typed calls (every register read of a
// cycle passes here); regRoute is its out-of-line form.
[[gnu::always_inline]] inline u32 routeOf(u32 sharedId, u64 offsetBytes, u64 bytes, RegRoute* out) {
    // Must come before the table lookups below, because sharedId indexes prfsh_cram and
    // prfsh_bytes.
    if (sharedId >= static_cast<u32>(kNumSharedAreas)) return kErrInvalidVirtualSharedId;
    // Only one half of the result is filled: remoteAddress here, local further down. Callers must
    // look at remote before they use either.
    if (regRemoteArea(sharedId)) {
        if (gProc.PRam == nullptr) return kErrInvalidVirtualSharedId;
        out->remote = true;
        out->remoteAddress = gProc.PRam->dwRemoteDefcnSharedAddress + static_cast<u32>(offsetBytes);
        return 0;
    }
    u8* base = gProc.prfsh_cram[sharedId];
    if (base == nullptr) return kErrInvalidVirtualSharedId;
    // The end of the access is compared, not its start. With a mapping of 100 bytes, 4 bytes at
    // offset 96 end at 100 and pass, while at offset 97 they end at 101 and give 4105.
    if (offsetBytes + bytes > gProc.prfsh_bytes[sharedId]) return kErrInvalidResourceOffset;
    out->remote = false;
    out->local = base + offsetBytes;
    return 0;
}
}  // namespace

u32 regRoute(u32 sharedId, u64 offsetBytes, u64 bytes, RegRoute* out) {
    return routeOf(sharedId, offsetBytes, bytes, out);
}

// ---- typed reads and writes ---------------------------------------------------------

// The element a typed read of a local variable reads, or nullptr when any
// check of the call would fail or the route is remote: the full path then
// gives the code. The same checks and route as the full path, asked only
// whether they pass, so the compiler keeps no code per check on the read a
// cycle makes dozens of times. Its read runs uncounted (Edge.h): it touches
// only the views and the fields the shut-down of a stopped program leaves.
namespace {
[[gnu::always_inline]] inline const u8* localElement(const s_reg* r, u16 index, u32 size) {
    RegRoute rt;
    // The order matters: checkRead rejects a null descriptor before routeOf's arguments read its
    // fields, and rt.remote is looked at only after routeOf has succeeded and set it.
    if (checkRead(r, index, size) != 0 || routeOf(r->iSharedId, elementOffset(r, index, size), size, &rt) != 0 ||
        rt.remote) [[unlikely]]
        return nullptr;
    return rt.local;
}
}  // namespace

// Generates, for one width, the read and the write of an element of type T and N bytes. The read
// tries localElement first; on nullptr the readRouted function repeats the checks from the start,
// since nullptr does not say which one failed, and either returns the code or reads over the
// remote route. That function is kept out of line so that the common read stays small. The write
// has a single path and passes the register's type to both sides.
#define NX_USER_TYPED(lower, Camel, T, N)                                                           \
    namespace {                                                                                     \
    [[gnu::noinline]] u32 readRoutedReg##lower(s_reg* pReg, uint16_t Offset, T* pVal) {            \
        return edgeCode([&]() -> u32 {                                                              \
            if (u32 e = checkRead(pReg, Offset, N)) return e;                                       \
            RegRoute rt;                                                                            \
            if (u32 e = routeOf(pReg->iSharedId, elementOffset(pReg, Offset, N), N, &rt)) return e; \
            if (rt.remote) return remoteRead(rt.remoteAddress, 1, N, pVal, nullptr);                \
            return ReadLocalMem##Camel(rt.local, pVal);                                             \
        });                                                                                         \
    }                                                                                               \
    }                                                                                               \
    NXAPI uint32_t read_reg##lower(s_reg* pReg, uint16_t Offset, T* pVal) {                         \
        if (const u8* p = localElement(pReg, Offset, N)) [[likely]]                                 \
            return edgeCodeUncounted([&] { return ReadLocalMem##Camel(p, pVal); });                 \
        return readRoutedReg##lower(pReg, Offset, pVal);                                            \
    }                                                                                               \
    NXAPI uint32_t write_reg##lower(s_reg* pReg, uint16_t Offset, T value) {                        \
        return edgeCode([&]() -> u32 {                                                              \
            if (u32 e = checkWrite(pReg, Offset, N)) return e;                                      \
            RegRoute rt;                                                                            \
            if (u32 e = routeOf(pReg->iSharedId, elementOffset(pReg, Offset, N), N, &rt)) return e; \
            if (rt.remote) return remoteWrite(rt.remoteAddress, 1, N, &value, nullptr, pReg->type); \
            return WriteLocalMem##Camel(rt.local, value, pReg->type);                               \
        });                                                                                         \
    }
NX_REG_WIDTHS(NX_USER_TYPED)
#undef NX_USER_TYPED

#define NX_USER_BIT(lower, Camel, T, N)                                                              \
    NXAPI uint32_t write_reg##lower##_bit(s_reg* pReg, uint16_t Offset, T mask, uint8_t type) {      \
        return edgeCode([&]() -> u32 {                                                               \
            if (u32 e = checkWrite(pReg, Offset, N)) return e;                                       \
            RegRoute rt;                                                                             \
            if (u32 e = regRoute(pReg->iSharedId, elementOffset(pReg, Offset, N), N, &rt)) return e;  \
            if (rt.remote) return remoteDrive(rt.remoteAddress, N, &mask, pReg->type, type == 1 ? 1 : 0); \
            return type == 1 ? SetLocalMem##Camel(rt.local, mask, pReg->type)                        \
                             : ResLocalMem##Camel(rt.local, mask, pReg->type);                       \
        });                                                                                          \
    }
NX_REG_BIT_WIDTHS(NX_USER_BIT)
#undef NX_USER_BIT

NXAPI uint32_t write_regdouble16(s_reg*, uint16_t, double*) {
    return edgeCode([&]() -> uint32_t {
        return kErrResNotFound;
    });
}

NXAPI uint32_t test_reg_bit(s_reg* pReg, uint16_t Offset, uint32_t mask, uint8_t* bpVal) {
    return edgeCode([&]() -> uint32_t {
        // Null pointers and a descriptor without the absolute bit share one code, and bpVal is
        // left untouched on every failure.
        if (pReg == nullptr || bpVal == nullptr || !absolute(pReg)) return kErrInvalidResourceType;
        if (Offset > pReg->iMax) return kErrInvalidResourceOffset;
        if (!bitSize(pReg->iSiz)) return kErrInvalidResourceType;
        RegRoute rt;
        if (u32 e = regRoute(pReg->iSharedId, elementOffset(pReg, Offset, pReg->iSiz), pReg->iSiz, &rt)) return e;
        // Must start at 0, because a byte or word read fills only the first iSiz bytes and the
        // comparison below uses all 32 bits.
        u32 v = 0;
        if (u32 e = readElement(rt, pReg->iSiz, &v)) return e;
        // Mask bits above the element's width are dropped, and the result is 1 only when all
        // remaining bits are set. For a byte element, mask 0x0103 becomes 0x03: value 0x07 gives 1
        // and value 0x01 gives 0. A mask with no bit left gives 1.
        const u32 m = mask & widthMask(pReg->iSiz);
        *bpVal = (v & m) == m ? 1 : 0;
        return 0;
    });
}

NXAPI uint32_t drive_reg_bit(s_reg* pReg, uint16_t Offset, uint32_t mask, uint8_t type) {
    return edgeCode([&]() -> uint32_t {
        if (pReg == nullptr) return kErrInvalidResourceType;
        if (readOnly(pReg)) return kErrInvalidSharedWrite;
        if (!absolute(pReg)) return kErrInvalidResourceType;
        if (Offset > pReg->iMax) return kErrInvalidResourceOffset;
        // The width comes from the descriptor here, unlike in the typed bit writes, where the call
        // fixes it and checkWrite compares the two.
        const u32 size = pReg->iSiz;
        if (!bitSize(size)) return kErrInvalidResourceType;
        const u64 off = elementOffset(pReg, Offset, size);
        RegRoute rt;
        if (u32 e = regRoute(pReg->iSharedId, off, size, &rt)) return e;
        // Bit 1 of type is a separate request for the image, so it is masked out before the
        // operation is chosen. Types 1 and 3 set the bits, types 0 and 2 reset them, and other
        // values reset as well.
        const u32 op = (type & ~2u) == 1 ? 1 : 0;
        // A register on the CN is driven there alone; the image step below applies to the local
        // route.
        if (rt.remote) return remoteDrive(rt.remoteAddress, size, &mask, pReg->type, op);
        // With bit 1 of type set, the image is driven before the area, provided the element ends
        // inside it. With MaxImageOffSet 1000, 4 bytes at offset 996 qualify, while at offset 998
        // they end at 1002 and go to the area alone. The image gets memory type 0, and the
        // returned code is that of the area.
        if (cram_image != nullptr && (type & 2) != 0 && pReg->iSharedId == 0 && gProc.PRam != nullptr &&
            off + size <= gProc.PRam->MaxImageOffSet)
            DriveLocalMem(cram_image + off, static_cast<u16>(size), &mask, 0, op);
        return DriveLocalMem(rt.local, static_cast<u16>(size), &mask, pReg->type, op);
    });
}

// ---- strings and buffers --------------------------------------------------------------

NXAPI uint32_t read_regstring(s_reg* pReg, uint16_t Offset, uint16_t wNCharToRead, uint16_t* wpNCharRead,
                              char* pBuff) {
    return edgeCode([&]() -> uint32_t {
        if (wpNCharRead == nullptr || pBuff == nullptr || pReg == nullptr) return kErrInvalidResourceType;
        *wpNCharRead = 0;
        if (!absolute(pReg)) return kErrInvalidResourceType;
        if (Offset > pReg->iMax) return kErrInvalidResourceOffset;
        if (!(pReg->type & kRegString) || pReg->iSiz != 1) return kErrInvalidResourceType;
        // Counts the terminator, so the caller's buffer needs room for wNCharToRead + 1 bytes.
        // With iMax 79 and Offset 0, a request for 20 characters transfers 21 bytes, and one for
        // 100 is cut to the 80 bytes of the register.
        const u32 n = std::min<u32>(pReg->iMax - Offset, wNCharToRead) + 1;
        RegRoute rt;
        if (u32 e = regRoute(pReg->iSharedId, elementOffset(pReg, Offset, 1), n, &rt)) return e;
        u8* out = reinterpret_cast<u8*>(pBuff);
        const u32 e = rt.remote ? remoteRead(rt.remoteAddress, n, 1, out, nullptr)
                                : ReadLocalMemString(rt.local, n, out, nullptr);
        // The last byte is overwritten so the result ends in 0 even when the register is full: 80
        // bytes without a terminator come back as 79 characters. It also bounds the strnlen below
        // to n - 1.
        pBuff[n - 1] = 0;
        *wpNCharRead = static_cast<u16>(strnlen(pBuff, n));
        return e;
    });
}

NXAPI uint32_t write_regstring(s_reg* pReg, uint16_t Offset, uint16_t wNCharToWrite,
                               uint16_t* wpNCharWritten, const char* pBuff) {
    return edgeCode([&]() -> uint32_t {
        if (wpNCharWritten == nullptr || pBuff == nullptr || pReg == nullptr) return kErrInvalidResourceType;
        if (readOnly(pReg)) return kErrInvalidSharedWrite;
        if (!absolute(pReg)) return kErrInvalidResourceType;
        if (Offset > pReg->iMax) return kErrInvalidResourceOffset;
        if (!(pReg->type & kRegString) || pReg->iSiz != 1) return kErrInvalidResourceType;
        // Same count as in read_regstring: characters plus terminator, cut at the register's last
        // element.
        const u32 n = std::min<u32>(pReg->iMax - Offset, wNCharToWrite) + 1;
        RegRoute rt;
        if (u32 e = regRoute(pReg->iSharedId, elementOffset(pReg, Offset, 1), n, &rt)) return e;
        const u8* data = reinterpret_cast<const u8*>(pBuff);
        u8 stackCopy[kStringStackBytes];
        // Declared outside the block below because data may point into it until the write has
        // finished.
        std::unique_ptr<u8[]> heapCopy;
        // When the last byte to send is already 0, the caller's bytes go out without a copy.
        // Otherwise a copy is made, because the caller's buffer is const and the register must end
        // in 0.
        if (pBuff[n - 1] != 0) {
            u8* copy = stackCopy;
            if (n >= kStringStackBytes) {
                // The nothrow form turns a failed allocation into a return code, before anything
                // has been written.
                heapCopy.reset(new (std::nothrow) u8[n]);
                if (!heapCopy) return kErrInsufficientRamSpace;
                copy = heapCopy.get();
            }
            const size_t len = strnlen(pBuff, n);
            std::memcpy(copy, pBuff, len);
            // Clears everything after the string, so no bytes behind the caller's terminator reach
            // the register. For "abc" with n 10, len is 3 and 7 zero bytes follow.
            std::memset(copy + len, 0, n - len);
            // Matters when no terminator was found within n bytes: len is then n, the fill above
            // is empty, and the last character gives way to the 0.
            copy[n - 1] = 0;
            data = copy;
        }
        u16 written = 0;
        const u32 e = rt.remote ? remoteWrite(rt.remoteAddress, n, 1, data, &written, pReg->type)
                                : WriteLocalMemString(rt.local, n, data, &written, pReg->type);
        // The caller is told characters, not bytes, so a complete write does not count the
        // terminator: n 21 reports 20. A shorter count is passed on as it is.
        if (written == n) --written;
        *wpNCharWritten = written;
        return e;
    });
}

namespace {

// Tests a run of elements by its last index: with iMax 9, index 8 and count 2 end at 9 and pass,
// while count 3 ends at 10 and gives 4105. Null and read-only are left to the callers, which must
// test null first.
u32 checkBuffer(const s_reg* r, u16 index, u16 count) {
    if (!absolute(r)) return kErrInvalidResourceType;
    if (static_cast<u32>(index) + count - 1u > r->iMax) return kErrInvalidResourceOffset;
    if (r->iSiz > 8 || r->iSiz == 0) return kErrInvalidResourceType;
    return 0;
}

}  // namespace

NXAPI uint32_t read_regbuffer(s_reg* pReg, uint16_t Offset, uint16_t Count, void* pDst) {
    return edgeCode([&]() -> uint32_t {
        if (pReg == nullptr || pDst == nullptr) return kErrInvalidResourceType;
        if (u32 e = checkBuffer(pReg, Offset, Count)) return e;
        RegRoute rt;
        // The whole run is routed at once, so regRoute checks its last byte and not just the first
        // element.
        const u64 bytes = static_cast<u64>(Count) * pReg->iSiz;
        if (u32 e = regRoute(pReg->iSharedId, elementOffset(pReg, Offset, pReg->iSiz), bytes, &rt)) return e;
        if (rt.remote) return remoteRead(rt.remoteAddress, Count, pReg->iSiz, pDst, nullptr);
        return ReadLocalMem(rt.local, Count, pReg->iSiz, pDst, nullptr);
    });
}

NXAPI uint32_t write_regbuffer(s_reg* pReg, uint16_t Offset, uint16_t Count, const void* pSrc) {
    return edgeCode([&]() -> uint32_t {
        if (pReg == nullptr || pSrc == nullptr) return kErrInvalidResourceType;
        if (readOnly(pReg)) return kErrInvalidSharedWrite;
        if (u32 e = checkBuffer(pReg, Offset, Count)) return e;
        RegRoute rt;
        const u64 bytes = static_cast<u64>(Count) * pReg->iSiz;
        if (u32 e = regRoute(pReg->iSharedId, elementOffset(pReg, Offset, pReg->iSiz), bytes, &rt)) return e;
        if (rt.remote) return remoteWrite(rt.remoteAddress, Count, pReg->iSiz, pSrc, nullptr, pReg->type);
        return WriteLocalMem(rt.local, Count, pReg->iSiz, pSrc, nullptr, pReg->type);
    });
}

// ---- moves --------------------------------------------------------------------------------

NXAPI uint32_t move_reg(s_reg* pSrcReg, uint16_t SrcOffset, s_reg* pDstReg, uint16_t DstOffset) {
    return edgeCode([&]() -> uint32_t {
        if (pSrcReg == nullptr || pDstReg == nullptr) return kErrInvalidResourceType;
        if (readOnly(pDstReg)) return kErrInvalidSharedWrite;
        // Equal sizes are required because a move copies raw bytes with no conversion. This is
        // tested before the indexes, so a size mismatch wins over a bad index.
        if (!absolute(pSrcReg) || !absolute(pDstReg) || pSrcReg->iSiz != pDstReg->iSiz || pSrcReg->iSiz > 8 ||
            pSrcReg->iSiz == 0)
            return kErrInvalidResourceType;
        if (SrcOffset > pSrcReg->iMax || DstOffset > pDstReg->iMax) return kErrInvalidResourceOffset;
        const bool remote = regRemoteArea(pSrcReg->iSharedId);
        // One move runs entirely on the CN or entirely in this process; a pair split between the
        // two is refused rather than carried across.
        if (bImComClient && regRemoteArea(pDstReg->iSharedId) != remote) return kErrInvalidResourceType;
        const u32 size = pSrcReg->iSiz;
        RegRoute src, dst;
        if (u32 e = regRoute(pSrcReg->iSharedId, elementOffset(pSrcReg, SrcOffset, size), size, &src)) return e;
        if (u32 e = regRoute(pDstReg->iSharedId, elementOffset(pDstReg, DstOffset, size), size, &dst)) return e;
        if (remote) {
            // The CN gets both addresses and does the copy itself, so the value is not read into
            // this process first.
            if (gRemote.move == nullptr) return notImplemented();
            return gRemote.move(gRemote.ctx, dst.remoteAddress, 1, size, src.remoteAddress, nullptr, pDstReg->type);
        }
        // The source element serves directly as the data of an ordinary write, so the
        // destination's type decides the memory handling, as in the write calls.
        return WriteLocalMem(dst.local, 1, size, src.local, nullptr, pDstReg->type);
    });
}

// ---- multi calls ------------------------------------------------------------------------------

namespace {

// The accepted entries of one multi call, on one route.
struct MultiBatch {
    // Parallel arrays indexed by accepted entry. The write and move calls count in n and fill
    // slots 0 to n - 1 without gaps; read_multireg leaves n at 0 and uses the entry's own index,
    // since it stops at the first bad one. The arrays are not initialised, so slots beyond the
    // filled ones must not be read.
    u32 n = 0;
    u32 remote[kMaxMultiEntries];
    u32 remoteSrc[kMaxMultiEntries];
    u8* local[kMaxMultiEntries];
    // Used by moves only, where it takes the place of data as the list of values to write.
    u8* localSrc[kMaxMultiEntries];
    u8 sizes[kMaxMultiEntries];
    u16 types[kMaxMultiEntries];
    u8* data[kMaxMultiEntries];
};

// Checks one entry without routing it; entryRoute may follow only when this returns 0, because it
// reads the descriptor. The size limit of 8 also makes the later narrowing of iSiz to a byte
// lossless.
u32 checkRwEntry(const s_rwmulti& m, bool write) {
    const s_reg* r = m.pReg;
    if (r == nullptr) return kErrInvalidResourceType;
    if (write && readOnly(r)) return kErrInvalidSharedWrite;
    if (!absolute(r)) return kErrInvalidResourceType;
    if (r->iSiz > 8 || r->iSiz == 0) return kErrInvalidResourceType;
    if (m.Offset > r->iMax) return kErrInvalidResourceOffset;
    if (m.pVal == nullptr) return kErrInvalidResourceType;
    return 0;
}

}  // namespace

NXAPI uint32_t read_multireg(uint32_t nReadMulti, s_rwmulti* pRWMulti, uint32_t* pRegErr) {
    return edgeCode([&]() -> uint32_t {
        u32 ignored = 0;
        // A caller that does not want the position may pass null; pointing it at a local spares
        // the code below a test at each store.
        if (pRegErr == nullptr) pRegErr = &ignored;
        *pRegErr = 0;
        if (nReadMulti > kMaxMultiEntries) return kErrTooManyPortRequest;
        // An empty call succeeds before the array pointer is looked at, so null with count 0 is
        // accepted.
        if (nReadMulti == 0) return 0;
        if (pRWMulti == nullptr) return kErrInvalidResourceType;
        // The first entry fixes the route for the batch. A null descriptor there counts as local,
        // and checkRwEntry then ends the call at entry 0.
        const bool remote = pRWMulti[0].pReg != nullptr && regRemoteArea(pRWMulti[0].pReg->iSharedId);
        MultiBatch b;
        for (u32 i = 0; i < nReadMulti; ++i) {
            const s_rwmulti& m = pRWMulti[i];
            RegRoute rt;
            u32 e = checkRwEntry(m, false);
            if (e == 0) e = entryRoute(m.pReg, m.Offset, remote, &rt);
            // A read is all or nothing: the first bad entry ends the call with its index in
            // pRegErr, and none of the values is fetched.
            if (e != 0) {
                *pRegErr = i;
                return e;
            }
            // routeOf filled just one of these two; the branch after the loop uses the array that
            // matches remote.
            b.remote[i] = rt.remoteAddress;
            b.local[i] = rt.local;
            b.sizes[i] = static_cast<u8>(m.pReg->iSiz);
            b.data[i] = static_cast<u8*>(m.pVal);
        }
        if (remote) {
            if (gRemote.readMulti == nullptr) return notImplemented();
            return gRemote.readMulti(gRemote.ctx, nReadMulti, b.remote, b.sizes, b.data);
        }
        return ReadLocalMultiMem(nReadMulti, b.local, b.sizes, b.data);
    });
}

NXAPI uint32_t write_multireg(uint32_t nWriteMulti, s_rwmulti* pRWMulti, uint32_t* pRegErr) {
    return edgeCode([&]() -> uint32_t {
        u32 ignored = 0;
        if (pRegErr == nullptr) pRegErr = &ignored;
        *pRegErr = 0;
        if (nWriteMulti > kMaxMultiEntries) return kErrTooManyPortRequest;
        if (nWriteMulti == 0) return 0;
        if (pRWMulti == nullptr) return kErrInvalidResourceType;
        const bool remote = pRWMulti[0].pReg != nullptr && regRemoteArea(pRWMulti[0].pReg->iSharedId);
        MultiBatch b;
        u32 lastError = 0;
        for (u32 i = 0; i < nWriteMulti; ++i) {
            const s_rwmulti& m = pRWMulti[i];
            RegRoute rt;
            u32 e = checkRwEntry(m, true);
            if (e == 0) e = entryRoute(m.pReg, m.Offset, remote, &rt);
            // Unlike in read_multireg, a bad entry is skipped and the others are still written.
            // The position reported is the number of entries accepted before it, and a later bad
            // entry replaces both position and code.
            if (e != 0) {
                *pRegErr = b.n;
                lastError = e;
                continue;
            }
            b.remote[b.n] = rt.remoteAddress;
            b.local[b.n] = rt.local;
            b.sizes[b.n] = static_cast<u8>(m.pReg->iSiz);
            b.types[b.n] = m.pReg->type;
            b.data[b.n] = static_cast<u8*>(m.pVal);
            ++b.n;
        }
        u32 e = 0;
        // When every entry was refused nothing is sent, and the code of the last refusal is
        // returned.
        if (b.n != 0) {
            if (remote)
                e = gRemote.writeMulti ? gRemote.writeMulti(gRemote.ctx, b.n, b.remote, b.sizes, b.types, b.data)
                                       : notImplemented();
            else
                e = WriteLocalMultiMem(b.n, b.local, b.sizes, b.types, b.data);
        }
        // A failure of the transfer itself takes precedence; otherwise the caller learns that at
        // least one entry was skipped although the rest went through.
        return e != 0 ? e : lastError;
    });
}

NXAPI uint32_t move_multireg(uint32_t nMoveMulti, s_movemulti* pMoveMulti, uint32_t* pRegErr) {
    return edgeCode([&]() -> uint32_t {
        u32 ignored = 0;
        if (pRegErr == nullptr) pRegErr = &ignored;
        *pRegErr = 0;
        if (nMoveMulti > kMaxMultiEntries) return kErrTooManyPortRequest;
        if (nMoveMulti == 0) return 0;
        if (pMoveMulti == nullptr) return kErrInvalidResourceType;
        // The source of the first entry fixes the route, and both ends of each entry must then
        // match it.
        const bool remote = pMoveMulti[0].pSrcReg != nullptr && regRemoteArea(pMoveMulti[0].pSrcReg->iSharedId);
        MultiBatch b;
        u32 lastError = 0;
        for (u32 i = 0; i < nMoveMulti; ++i) {
            const s_movemulti& m = pMoveMulti[i];
            const s_reg* s = m.pSrcReg;
            const s_reg* d = m.pDstReg;
            RegRoute src, dst;
            u32 e = 0;
            // The chain tests null first, since each later branch reads both descriptors, and it
            // stops at the first fault so that one code is kept per entry.
            if (s == nullptr || d == nullptr) e = kErrInvalidResourceType;
            else if (readOnly(d)) e = kErrInvalidSharedWrite;
            else if (!absolute(s) || !absolute(d)) e = kErrInvalidResourceType;
            else if (s->iSiz != d->iSiz) e = kErrInvalidResourceType;
            else if (s->iSiz > 8 || s->iSiz == 0) e = kErrInvalidResourceType;
            else if (m.SrcOffset > s->iMax || m.DstOffset > d->iMax) e = kErrInvalidResourceOffset;
            // Each end is routed only while e is still 0, so a failure at the source is not
            // overwritten by the destination's result.
            if (e == 0) e = entryRoute(s, m.SrcOffset, remote, &src);
            if (e == 0) e = entryRoute(d, m.DstOffset, remote, &dst);
            if (e != 0) {
                *pRegErr = b.n;
                lastError = e;
                continue;
            }
            b.remote[b.n] = dst.remoteAddress;
            b.remoteSrc[b.n] = src.remoteAddress;
            b.local[b.n] = dst.local;
            b.localSrc[b.n] = src.local;
            b.sizes[b.n] = static_cast<u8>(d->iSiz);
            // Only the destination's type is kept, because it governs how the bytes are written.
            b.types[b.n] = d->type;
            ++b.n;
        }
        u32 e = 0;
        if (b.n != 0) {
            // Both ends lie on the same side by now. Locally the source pointers are passed as the
            // data of a multi write, so no intermediate buffer is needed.
            if (remote)
                e = gRemote.moveMulti ? gRemote.moveMulti(gRemote.ctx, b.n, b.remote, b.sizes, b.types, b.remoteSrc)
                                      : notImplemented();
            else
                e = WriteLocalMultiMem(b.n, b.local, b.sizes, b.types, b.localSrc);
        }
        return e != 0 ? e : lastError;
    });
}

// ---- the RF_ names of the user calls: the same functions -------------------------------------

#define NX_RF_ALIAS(name, bytes, target) \
    extern "C" __attribute__((visibility("default"), alias(#target))) decltype(target) name;
// The skip macros drop the other families of the export table. Each must take as many arguments as
// the entries it swallows.
#define NX_SKIP2(a, b)
#define NX_SKIP1(a)
// Expands only the RF_ family, giving each name as an alias of its target. The alias attribute
// needs the target defined in the same translation unit, so this must stay in the file that
// defines the user calls.
NX_REG_EXPORTS(NX_SKIP2, NX_RF_ALIAS, NX_SKIP2, NX_SKIP2, NX_SKIP2, NX_SKIP1)
#undef NX_RF_ALIAS
#undef NX_SKIP2
#undef NX_SKIP1
