// The native backend of the refresh code generator: the x86-64 template
// table that defines the generated-code format, the encoder of a step list
// into it, and the executable memory the code lives in.
//
// Callers: Gencode.cpp (sizes, allocation, sealing, running a chunk).
// How often: encoding once per declaration; a chunk runs once per slow ring
// transaction.
// Never: map memory writable and executable at once (a buffer is written
// while read-write, then sealed read-execute and never written again); move
// code after it was generated (its addresses are absolute).
//
// The format. A chunk is entered at its first byte by a call with no
// arguments and follows the SysV x86-64 rules for such a routine: it answers
// in RAX where the next chunk starts, or 0 after the last one; it changes
// only RAX, RCX, RSI, RDI, RDX, R8 to R11 and the flags (the page selection
// is a call), leaves the direction flag clear and the stack as it found it.
// All addresses are 64-bit little-endian absolute addresses: "src" and "dst"
// the element's source and destination, n the elements of a run, a the next
// chunk, p a page, f the page-selection routine. Memory operands carry no
// segment prefix (segments other than FS and GS mean nothing in 64-bit mode).
//
//   step                  bytes                                        length
//   copy byte             A0 src, A2 dst          (mov al / moffs64)        18
//   copy word             66 A1 src, 66 A3 dst    (mov ax)                  20
//   copy dword            A1 src, A3 dst          (mov eax)                 18
//   copy double           48 A1 src, 48 A3 dst    (mov rax: one 8-byte move) 20
//   run of bytes          48 B9 n, 48 BE src, 48 BF dst, FC, F3 A4          33
//   run of words          48 B9 n, 48 BE src, 48 BF dst, FC, F3 66 A5       34
//   run of dwords         48 B9 n, 48 BE src, 48 BF dst, FC, F3 A5          33
//   run of doubles        48 B9 n, 48 BE src, 48 BF dst, FC, F3 48 A5       34
//   save                  51 56 57                (push rcx, rsi, rdi)       3
//   restore               5F 5E 59                (pop rdi, rsi, rcx)        3
//   chunk end             48 B8 a, C3, 90         a = the address of the 90 12
//   last end              48 B8 0, C3, 90                                   12
//   page selection        55, 48 89 E5, 48 83 E4 F0, BF p, 48 B8 f, FF D0,
//                         48 89 EC, 5D, 33 C0                               31
//   pad                   90                                            1 each
//
// In words: a copy moves the element through AL, AX, EAX or RAX; a run loads
// RCX, RSI and RDI, clears the direction flag and repeats a byte, word, dword
// or qword move (a run of doubles moves n qwords, so no element is ever seen
// half copied); the chunk end loads RAX with the next chunk's address and
// returns, and the NOP after it is the first instruction of the next chunk.
// The page selection keeps RBP, aligns the stack to 16 bytes for the call
// whatever was pushed before it, passes the page in EDI, calls f through RAX,
// puts the stack back and clears EAX. Pad NOPs come first when the buffer
// does not start at a multiple of 4. The bytes after the last end up to the
// end of the mapping are INT3 (CC).
#include "GencodeInternal.h"

#include <atomic>
#include <cstring>


namespace Gencode::detail {
namespace {

// The element forms of the table above, by element size.
struct SizeForm {
    u8 size;
    u8 load[2];
    u8 loadLen;
    u8 store[2];
    u8 storeLen;
    u8 move[3];
    u8 moveLen;
};
constexpr SizeForm kForms[] = {
    {1, {0xA0, 0}, 1, {0xA2, 0}, 1, {0xF3, 0xA4, 0}, 2},
    {2, {0x66, 0xA1}, 2, {0x66, 0xA3}, 2, {0xF3, 0x66, 0xA5}, 3},
    {4, {0xA1, 0}, 1, {0xA3, 0}, 1, {0xF3, 0xA5, 0}, 2},
    {8, {0x48, 0xA1}, 2, {0x48, 0xA3}, 2, {0xF3, 0x48, 0xA5}, 3},
};
constexpr u8 kSave[] = {0x51, 0x56, 0x57};
constexpr u8 kRestore[] = {0x5F, 0x5E, 0x59};
constexpr u8 kMovRcx[] = {0x48, 0xB9};
constexpr u8 kMovRsi[] = {0x48, 0xBE};
constexpr u8 kMovRdi[] = {0x48, 0xBF};
constexpr u8 kMovRax[] = {0x48, 0xB8};
constexpr u8 kCld = 0xFC;
constexpr u8 kRet = 0xC3;
constexpr u8 kNop = 0x90;
constexpr u8 kInt3 = 0xCC;
constexpr u8 kPageHead[] = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xE4, 0xF0, 0xBF};  // + p (4)
constexpr u8 kPageCall[] = {0xFF, 0xD0};                                            // after 48 B8 f
constexpr u8 kPageTail[] = {0x48, 0x89, 0xEC, 0x5D, 0x33, 0xC0};

const SizeForm* formOf(u32 size) {
    for (const SizeForm& f : kForms)
        if (f.size == size) return &f;
    return nullptr;
}

static_assert(sizeof kPageHead + 4 + sizeof kMovRax + 8 + sizeof kPageCall + sizeof kPageTail == kPageSelectBytes);
static_assert(sizeof kMovRax + 8 + 2 == kEndBytes);
static_assert(sizeof kSave == kSaveBytes && sizeof kRestore == kRestoreBytes);

// Native memory: -1 not probed, 0 refused, 1 available.
std::atomic<int> gNative{-1};
std::atomic<bool> gRefuseForTests{false};

bool probeNative() {
#if defined(__x86_64__)
    return Win::codeExecutionAllowed();
#else
    return false;
#endif
}

class Writer {
public:
    explicit Writer(u8* p) : p_(p) {}
    void bytes(const u8* b, std::size_t n) {
        std::memcpy(p_, b, n);
        p_ += n;
    }
    void byte(u8 b) { *p_++ = b; }
    void u32le(u32 v) {
        for (int i = 0; i < 4; ++i) *p_++ = static_cast<u8>(v >> (8 * i));
    }
    void u64le(u64 v) {
        for (int i = 0; i < 8; ++i) *p_++ = static_cast<u8>(v >> (8 * i));
    }
    void address(const void* a) { u64le(static_cast<u64>(reinterpret_cast<std::uintptr_t>(a))); }
    u8* at() const { return p_; }

private:
    u8* p_;
};

}  // namespace

u32 stepBytes(Op op, u32 size) {
    const SizeForm* f = formOf(size);
    switch (op) {
    case Op::kCopy: return f ? f->loadLen + 8u + f->storeLen + 8u : 0;
    case Op::kRun: return f ? 3u * 10u + 1u + f->moveLen : 0;
    case Op::kSave: return kSaveBytes;
    case Op::kRestore: return kRestoreBytes;
    case Op::kChunkEnd:
    case Op::kLastEnd: return kEndBytes;
    case Op::kPage: return kPageSelectBytes;
    }
    return 0;
}

bool nativeMemoryAvailable() {
    int s = gNative.load();
    if (s < 0) {
        s = probeNative() ? 1 : 0;
        int expected = -1;
        if (!gNative.compare_exchange_strong(expected, s)) s = expected;
    }
    return s == 1;
}

void noteNativeRefused() { gNative.store(0); }

void refuseNativeForTests(bool refuse) {
    gRefuseForTests.store(refuse);
    gNative.store(refuse ? 0 : -1);
}

bool mapNative(Buffer& b, u32 misalign) {
    // Whole pages, populated at once: the whole mapping is written (code,
    // then INT3 up to its end).
    if (!Win::codeMap(static_cast<std::size_t>(b.capacity) + misalign, &b.map)) return false;
    b.start = b.map.base + misalign;
    return true;
}

void unmapNative(Buffer& b) {
    Win::codeUnmap(&b.map);
    b.start = nullptr;
}

bool encodeAndSeal(Buffer& b) {
    if (b.map.base == nullptr) return false;
    Writer w(b.start);
    const u32 pad = (4 - static_cast<u32>(reinterpret_cast<std::uintptr_t>(b.start) % 4)) % 4;
    for (u32 i = 0; i < pad; ++i) w.byte(kNop);
    for (const Step& s : b.steps) {
        const SizeForm* f = formOf(s.size);
        switch (s.op) {
        case Op::kCopy:
            w.bytes(f->load, f->loadLen);
            w.address(s.src);
            w.bytes(f->store, f->storeLen);
            w.address(s.dst);
            break;
        case Op::kRun:
            w.bytes(kMovRcx, sizeof kMovRcx);
            w.u64le(s.n);
            w.bytes(kMovRsi, sizeof kMovRsi);
            w.address(s.src);
            w.bytes(kMovRdi, sizeof kMovRdi);
            w.address(s.dst);
            w.byte(kCld);
            w.bytes(f->move, f->moveLen);
            break;
        case Op::kSave: w.bytes(kSave, sizeof kSave); break;
        case Op::kRestore: w.bytes(kRestore, sizeof kRestore); break;
        case Op::kChunkEnd:
            w.bytes(kMovRax, sizeof kMovRax);
            w.address(w.at() + 8 + 1);  // the NOP after the return
            w.byte(kRet);
            w.byte(kNop);
            break;
        case Op::kLastEnd:
            w.bytes(kMovRax, sizeof kMovRax);
            w.u64le(0);
            w.byte(kRet);
            w.byte(kNop);
            break;
        case Op::kPage:
            w.bytes(kPageHead, sizeof kPageHead);
            w.u32le(s.n);
            w.bytes(kMovRax, sizeof kMovRax);
            {
                u64 f = 0;
                static_assert(sizeof b.selectPage == sizeof f);
                std::memcpy(&f, &b.selectPage, sizeof f);
                w.u64le(f);
            }
            w.bytes(kPageCall, sizeof kPageCall);
            w.bytes(kPageTail, sizeof kPageTail);
            break;
        }
    }
    if (w.at() != b.start + b.length) return false;  // the layout and the encoding disagree
    std::memset(w.at(), kInt3, static_cast<std::size_t>(b.map.base + b.map.bytes - w.at()));
    if (gRefuseForTests.load()) return false;
    return Win::codeSeal(b.map);
}

#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
Chunk runNative(Chunk chunk) {
    using Routine = const void* (*)();
    Routine r;
    std::memcpy(&r, &chunk, sizeof r);
    return r();
}

}  // namespace Gencode::detail
