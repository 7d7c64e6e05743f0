// The kernel stand-in's physical memory and port access: MmMapIoSpace hands
// out a token (an address range in the non-canonical half of the address
// space, so a raw dereference faults at once), and the register accessors
// translate an address inside a live token range to a physical address and
// go through the board's accessors (Hardware/Hardware.h). Token ranges are
// never handed out twice, so an address of an unmapped range stays an
// address of no mapping: reads give all ones, writes are dropped, counted.
// The ports go to the board's port space.
//
// Callers: drivers (every register and port access: a few per FPGA command,
// one per mailbox word on a dual-port board).
// Never: dereference a token; reach the window other than through Hw::.
#include "Hardware.h"
#include "KernelHost.h"
#include "KernelInternal.h"

#include <atomic>

namespace {

constexpr u32 kSlots = 32;
constexpr uintptr_t kTokenBase = 0x4000000000000000ull;  // non-canonical on x86-64
constexpr uintptr_t kTokenAlign = 0x10000;

struct Slot {
    std::atomic<uintptr_t> base{0};   // 0: free
    std::atomic<uintptr_t> bytes{0};
    std::atomic<u64> phys{0};
};
Slot gSlots[kSlots];
std::atomic<uintptr_t> gNextToken{kTokenBase};
std::atomic<u64> gUnmappedAccesses{0};
std::atomic<u32> gLiveMappings{0};
thread_local u32 tHint = 0;

// The physical address of `width` bytes at `addr`, when a live mapping holds them.
bool translate(const volatile void* p, u32 width, u64* phys) {
    const auto addr = reinterpret_cast<uintptr_t>(p);
    for (u32 n = 0; n < kSlots; ++n) {
        const u32 i = (tHint + n) % kSlots;
        Slot& s = gSlots[i];
        const uintptr_t b = s.base.load(std::memory_order_acquire);
        if (b == 0 || addr < b) continue;
        const uintptr_t size = s.bytes.load(std::memory_order_acquire);
        const u64 ph = s.phys.load(std::memory_order_acquire);
        if (addr - b >= size || size - (addr - b) < width) continue;
        if (s.base.load(std::memory_order_acquire) != b) continue;  // unmapped meanwhile
        tHint = i;
        *phys = ph + (addr - b);
        return true;
    }
    gUnmappedAccesses.fetch_add(1, std::memory_order_relaxed);
    return false;
}

template <typename T>
T readRegister(const volatile void* reg) {
    u64 phys = 0;
    T v = static_cast<T>(~T{0});
    if (!translate(reg, sizeof(T), &phys) || phys > 0xFFFFFFFFull) return v;
    if (!Hw::memRead(static_cast<u32>(phys), &v, sizeof(T))) v = static_cast<T>(~T{0});  // no board: empty bus
    return v;
}

template <typename T>
void writeRegister(volatile void* reg, T value) {
    u64 phys = 0;
    if (!translate(reg, sizeof(T), &phys) || phys > 0xFFFFFFFFull) return;
    Hw::memWrite(static_cast<u32>(phys), &value, sizeof(T));
}

}  // namespace

namespace Kern {
u64 unmappedRegisterAccesses() { return gUnmappedAccesses.load(); }
u32 liveMappings() { return gLiveMappings.load(); }
}  // namespace Kern

extern "C" {

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType) {
    if (NumberOfBytes == 0 || PhysicalAddress.QuadPart < 0 || NumberOfBytes > 0x40000000ull) return nullptr;
    const uintptr_t span = (NumberOfBytes + kTokenAlign - 1) / kTokenAlign * kTokenAlign + kTokenAlign;
    for (Slot& s : gSlots) {
        uintptr_t expected = 0;
        // Claim the slot with a sentinel, fill it, then publish the token.
        if (!s.base.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) continue;
        const uintptr_t token = gNextToken.fetch_add(span);
        s.bytes.store(NumberOfBytes, std::memory_order_release);
        s.phys.store(static_cast<u64>(PhysicalAddress.QuadPart), std::memory_order_release);
        s.base.store(token, std::memory_order_release);
        gLiveMappings.fetch_add(1);
        return reinterpret_cast<PVOID>(token);
    }
    Kern::trace("MmMapIoSpace: no mapping slot left");
    return nullptr;
}

VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    const auto b = reinterpret_cast<uintptr_t>(BaseAddress);
    if (b <= 1) return;
    for (Slot& s : gSlots) {
        uintptr_t expected = b;
        if (s.base.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
            gLiveMappings.fetch_sub(1);
            return;
        }
    }
    Kern::trace("MmUnmapIoSpace of %p: not a mapping", BaseAddress);
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) { return readRegister<UCHAR>(Register); }
USHORT READ_REGISTER_USHORT(volatile USHORT* Register) { return readRegister<USHORT>(Register); }
ULONG READ_REGISTER_ULONG(volatile ULONG* Register) { return readRegister<ULONG>(Register); }
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) { writeRegister<UCHAR>(Register, Value); }
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) { writeRegister<USHORT>(Register, Value); }
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) { writeRegister<ULONG>(Register, Value); }

VOID READ_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = readRegister<USHORT>(Register + i);
}

VOID WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) writeRegister<USHORT>(Register + i, Buffer[i]);
}

UCHAR READ_PORT_UCHAR(PUCHAR Port) {
    UCHAR v = 0xFF;
    const auto p = reinterpret_cast<uintptr_t>(Port);
    if (p >= Hw::kPortBytes || !Hw::portRead(static_cast<u32>(p), &v, 1)) return 0xFF;
    return v;
}

USHORT READ_PORT_USHORT(PUSHORT Port) {
    USHORT v = 0xFFFF;
    const auto p = reinterpret_cast<uintptr_t>(Port);
    if (p + 1 >= Hw::kPortBytes || !Hw::portRead(static_cast<u32>(p), &v, 2)) return 0xFFFF;
    return v;
}

VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
    const auto p = reinterpret_cast<uintptr_t>(Port);
    if (p < Hw::kPortBytes) Hw::portWrite(static_cast<u32>(p), &Value, 1);
}

VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) {
    const auto p = reinterpret_cast<uintptr_t>(Port);
    if (p + 1 < Hw::kPortBytes) Hw::portWrite(static_cast<u32>(p), &Value, 2);
}

}  // extern "C"
