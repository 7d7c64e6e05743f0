// Paged battery RAM: the memory latch that selects one 32 KB page of the
// board's battery RAM into its window, the conversions between paged
// addresses (0xC0000000 + linear byte), pages and window addresses, and the
// locked typed accessors and page-crossing copies.
//
// Callers: start-up (InitMemoryLatch), the board-variable and checksum
// modules, the generated refresh code and a user interrupt handler
// (SelectMemoryLatch, the ISR bank exports); any thread.
//
// Latch state (per process; the register itself is shared by the board):
//   kNoPage --InitMemoryLatch--> 0 --SelectMemoryLatch(p)--> p
//   a selection of the page already remembered writes nothing.
//
// Invariants:
//  1. The latch register is written only for a board (type not 15) whose
//     registers are mapped (LRBAddress not 0 and a window writer present).
//  2. A paged access goes through the window only when the window is mapped
//     (PagedMemoryAddress not 0); otherwise it reads 0 and drops the write.
//  3. A typed access holds the global lock around its selection and access.
// Never: turn a paged address into a pointer.
#include "Vars.h"

#include "Edge.h"
u32 CurrentMemoryLatch = kNoPage;

namespace {

u32 windowBase() { return gProc.PRam ? gProc.PRam->PagedMemoryAddress : 0; }

void writeLatch(u32 page) {
    const s_ram* r = gProc.PRam;
    const BoardOps& b = varsBoardOps();
    if (r == nullptr || r->bLRBId == kNoBoard || r->LRBAddress == 0 || b.write == nullptr) return;
    u8 bytes[2];
    putU16(bytes, static_cast<u16>(page * 2));
    b.write(b.ctx, r->LRBAddress + kLatchRegister, bytes, 2);
}

// Reads or writes n bytes at a window address; no window: zeros, dropped.
void windowRead(u32 address, void* out, u32 n) {
    const BoardOps& b = varsBoardOps();
    if (windowBase() == 0 || b.read == nullptr || !b.read(b.ctx, address, out, n)) std::memset(out, 0, n);
}
void windowWrite(u32 address, const void* in, u32 n) {
    const BoardOps& b = varsBoardOps();
    if (windowBase() == 0 || b.write == nullptr) return;
    b.write(b.ctx, address, in, n);
}

// The locked access of n bytes at a paged address (n <= 8, never crossing
// the window's end: a caller's element is aligned within its page).
void pagedAccess(PagedAddr a, void* data, u32 n, bool write) {
    if (!isPagedAddress(a.value)) {
        if (!write) std::memset(data, 0, n);
        return;
    }
    u32 page = 0;
    const u32 w = VirtualAddressToPagedAddress(a.value, &page);
    GlobalLock g;
    SelectMemoryLatch(page);
    const u32 inWindow = (a.value - kPagedBase) % kPageBytes;
    if (inWindow + n > kPageBytes) {
        // An element that would cross the window's end is refused whole.
        if (!write) std::memset(data, 0, n);
        return;
    }
    if (write) windowWrite(w, data, n);
    else windowRead(w, data, n);
}

template <class T>
T readPaged(PagedAddr a) {
    u8 b[sizeof(T)];
    pagedAccess(a, b, sizeof(T), false);
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

template <class T>
void writePaged(PagedAddr a, T v) {
    u8 b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    pagedAccess(a, b, sizeof(T), true);
}

template <class T>
T readPlain(const void* p) {
    GlobalLock g;
    SelectMemoryLatch(0);
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
void writePlain(void* p, T v) {
    GlobalLock g;
    SelectMemoryLatch(0);
    std::memcpy(p, &v, sizeof(T));
}

// A double moves as two 32-bit halves, low half first.
double readDoublePaged(PagedAddr a) {
    GlobalLock g;  // both halves under one hold
    const u32 lo = readPaged<u32>(a);
    const u32 hi = readPaged<u32>(PagedAddr{a.value + 4});
    const u64 bits = (static_cast<u64>(hi) << 32) | lo;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void writeDoublePaged(PagedAddr a, double v) {
    u64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    GlobalLock g;  // both halves under one hold
    writePaged<u32>(a, static_cast<u32>(bits));
    writePaged<u32>(PagedAddr{a.value + 4}, static_cast<u32>(bits >> 32));
}

void copyPaged(PagedAddr a, u8* buffer, u32 size, bool write) {
    if (size == 0) return;
    if (!isPagedAddress(a.value)) {
        if (!write) std::memset(buffer, 0, size);
        return;
    }
    u32 page = 0;
    u32 w = VirtualAddressToPagedAddress(a.value, &page);
    const u32 base = windowBase();
    while (size > 0) {
        SelectMemoryLatch(page);
        const u32 room = base + kPageBytes - w;
        const u32 n = size < room ? size : room;
        if (write) windowWrite(w, buffer, n);
        else windowRead(w, buffer, n);
        buffer += n;
        size -= n;
        ++page;
        w = base;
    }
}

}  // namespace

u32 SelectMemoryLatch(u32 dwPage) {
    if (dwPage == kNoPage) return CurrentMemoryLatch;
    if (dwPage != CurrentMemoryLatch) {
        CurrentMemoryLatch = dwPage;
        writeLatch(dwPage);
    }
    return CurrentMemoryLatch;
}

void InitMemoryLatch() { CurrentMemoryLatch = 0; }

NXAPI uint32_t SaveISRMemoryBank(void) {
    return edgeCode([&]() -> uint32_t {
        return SelectMemoryLatch(kNoPage);
    });
}
NXAPI uint32_t RestoreISRMemoryBank(uint32_t MemoryBank) {
    return edgeCode([&]() -> uint32_t {
        return SelectMemoryLatch(MemoryBank);
    });
}

u32 VirtualAddressToPagedAddress(u32 dwVirtualAddress, u32* dwpPage) {
    if (!isPagedAddress(dwVirtualAddress)) {
        if (dwpPage) *dwpPage = 0;
        return dwVirtualAddress;
    }
    const u32 linear = dwVirtualAddress - kPagedBase;
    if (dwpPage) *dwpPage = linear / kPageBytes;
    return windowBase() + linear % kPageBytes;
}

u32 PagedAddressToVirtualAddress(u32 dwPagedAddress, u32 dwPage) {
    const u32 base = windowBase();
    if (dwPagedAddress < base || static_cast<u64>(dwPagedAddress) >= static_cast<u64>(base) + kPageBytes) return 0;
    return dwPagedAddress - base + dwPage * kPageBytes + kPagedBase;  // modulo 2^32
}

u32 LinearOffsetToVirtualAddress(u32 dwBaseOffset) {
    const u32 start = gProc.PRam ? gProc.PRam->pCramSharedStartAddress : 0;
    return start + dwBaseOffset;
}

u32 LinearOffsetToPagedOffset(u32 dwBaseOffset, u32* dwpPage) {
    const u32 v = LinearOffsetToVirtualAddress(dwBaseOffset);
    if (isPagedAddress(v)) {
        if (dwpPage) *dwpPage = (v - kPagedBase) / kPageBytes;
        return v % kPageBytes;
    }
    if (dwpPage) *dwpPage = 0;
    return dwBaseOffset;
}

u8 VirtualAddress_ReadByte(PagedAddr a) { return readPaged<u8>(a); }
u16 VirtualAddress_ReadWord(PagedAddr a) { return readPaged<u16>(a); }
u32 VirtualAddress_ReadDword(PagedAddr a) { return readPaged<u32>(a); }
double VirtualAddress_ReadDouble(PagedAddr a) { return readDoublePaged(a); }
void VirtualAddress_WriteByte(PagedAddr a, u8 v) { writePaged(a, v); }
void VirtualAddress_WriteWord(PagedAddr a, u16 v) { writePaged(a, v); }
void VirtualAddress_WriteDword(PagedAddr a, u32 v) { writePaged(a, v); }
void VirtualAddress_WriteDouble(PagedAddr a, double v) { writeDoublePaged(a, v); }

u8 VirtualAddress_ReadByte(const void* p) { return readPlain<u8>(p); }
u16 VirtualAddress_ReadWord(const void* p) { return readPlain<u16>(p); }
u32 VirtualAddress_ReadDword(const void* p) { return readPlain<u32>(p); }
double VirtualAddress_ReadDouble(const void* p) { return readPlain<double>(p); }
void VirtualAddress_WriteByte(void* p, u8 v) { writePlain(p, v); }
void VirtualAddress_WriteWord(void* p, u16 v) { writePlain(p, v); }
void VirtualAddress_WriteDword(void* p, u32 v) { writePlain(p, v); }
void VirtualAddress_WriteDouble(void* p, double v) { writePlain(p, v); }

void VirtualAddress_ReadBuffer(PagedAddr a, u8* pbBuffer, u32 dwSize) { copyPaged(a, pbBuffer, dwSize, false); }
void VirtualAddress_WriteBuffer(PagedAddr a, const u8* pbBuffer, u32 dwSize) {
    copyPaged(a, const_cast<u8*>(pbBuffer), dwSize, true);
}
void VirtualAddress_ReadBuffer(const void* p, u8* pbBuffer, u32 dwSize) {
    SelectMemoryLatch(0);
    if (dwSize) std::memcpy(pbBuffer, p, dwSize);
}
void VirtualAddress_WriteBuffer(void* p, const u8* pbBuffer, u32 dwSize) {
    SelectMemoryLatch(0);
    if (dwSize) std::memcpy(p, pbBuffer, dwSize);
}
