// The PLC refresh code generator: buffer sizes, the choice of backend, the
// generation of the step list from the merged runs (slow input and output
// chunks, retained outputs into the battery RAM, retained variables into
// their cells) and the chunk protocol. The step list is encoded as x86-64 code
// by Gencode_x64.cpp or run as it is by Gencode_interp.cpp.
//
// Callers: the PLC refresh declarations (sizes, allocation and generation at
// the stop of a declaration; the chunk runners during every refresh pass).
// How often: generation once per declaration; runChunk once per slow ring
// transaction and for the rest of each pass.
//
// Generated code, as laid out in a buffer (both backends):
//
//   [pad] chunk 0: {save? element...  restore? chunk-end} chunk 1: ... last-end
//
// Invariants:
//  1. A buffer never holds more code bytes than its size said (the sizes
//     below are upper bounds of what generation lays out); a caller that
//     passes other runs than it sized gets an empty routine, never a partial
//     one.
//  2. Every buffer that exists ends with the last end, whatever its element
//     count (a buffer is tested, not a count).
//  3. A save is never pending across a chunk end; every chunk leaves the
//     stack as it found it.
//  4. Only elements of 1, 2, 4 or 8 bytes and a count of at least 1 generate
//     a copy; an 8-byte element is moved whole.
//  5. A paged destination is written only inside the 32 KB page window: runs
//     are split where the page changes, an element that would cross the
//     window's end is not written.
// Never: generate into a sealed buffer; make memory writable and executable
// at once (Gencode_x64.cpp).
#include "GencodeInternal.h"

#include "Vars.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace Gencode {
namespace detail {
namespace {

constexpr int kNotForced = -1;
std::atomic<int> gForced{kNotForced};
std::atomic<u32> gMisalign{0};
std::atomic<const BatteryRamSeam*> gBattery{nullptr};
constexpr u32 kNoSelectedPage = 0xFFFFFFFFu;

bool validSize(u32 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// Template bytes of one element of the runs; 0 when it generates nothing.
u64 elementBytes(u32 size, u32 count) {
    if (count == 0 || !validSize(size)) return 0;
    return stepBytes(count < 2 ? Op::kCopy : Op::kRun, size);
}

u32 clampBytes(u64 bytes) {
    // Too large for a buffer: the allocation fails (4110), nothing is lost silently.
    return bytes > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max() : static_cast<u32>(bytes);
}
u32 clampCount(u64 count) {
    return count > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max() : static_cast<u32>(count);
}

// The battery RAM as generation sees it. The system's own has no head address
// and no page window in this process, so it is absent.
struct Battery {
    bool present = false;
    bool compact = false;
    u8* window = nullptr;
    const u8* area0 = nullptr;
    u32 (*toVirtual)(u32) = nullptr;
    SelectPageFn select = nullptr;
};
Battery battery() {
    Battery b;
    const BatteryRamSeam* s = gBattery.load();
    if (s != nullptr && s->window != nullptr && s->offsetToVirtual != nullptr && s->selectPage != nullptr) {
        b.present = true;
        b.compact = s->compact;
        b.window = s->window;
        b.area0 = s->area0;
        b.toVirtual = s->offsetToVirtual;
        b.select = s->selectPage;
    }
    return b;
}

// The pieces of `count` elements of `size` bytes at area-0 offsets from
// `offset` on, copied to their battery-RAM places: consecutive elements in one
// page form a piece. f(first element, elements, page, window destination).
template <class F>
void forPagedPieces(const Battery& bat, u64 offset, u32 size, u32 count, F f) {
    u32 first = 0, n = 0, page = 0, lastWin = 0;
    for (u32 j = 0; j < count; ++j) {
        const u64 off = offset + static_cast<u64>(j) * size;
        if (off > std::numeric_limits<u32>::max()) break;
        const u32 va = bat.toVirtual(static_cast<u32>(off));
        if (!isPagedAddress(va)) continue;  // no battery-RAM place: nothing to write
        const u32 linear = va - kPagedBase;
        const u32 p = linear / ::kPageBytes;
        const u32 win = linear % ::kPageBytes;
        if (win + size > ::kPageBytes) continue;  // would cross the window's end
        if (n != 0 && p == page && win == lastWin + size && j == first + n) {
            ++n;
        } else {
            if (n != 0) f(first, n, page, bat.window + (lastWin - (n - 1) * size));
            first = j;
            n = 1;
            page = p;
        }
        lastWin = win;
    }
    if (n != 0) f(first, n, page, bat.window + (lastWin - (n - 1) * size));
}

u64 pagedBytes(const Battery& bat, u64 offset, u32 size, u32 count) {
    u64 bytes = 0;
    if (count == 0 || !validSize(size)) return 0;
    forPagedPieces(bat, offset, size, count, [&](u32, u32 n, u32, u8*) {
        bytes += elementBytes(size, n) + kPageSelectBytes;
    });
    return bytes;
}

bool cellOffset(const Battery& bat, const u8* cell, u64* offset) {
    if (bat.area0 == nullptr || cell < bat.area0) return false;
    *offset = static_cast<u64>(cell - bat.area0);
    return true;
}

// Lays out the steps of one buffer, keeping the save state of the current
// chunk and the page last selected.
class Emitter {
public:
    explicit Emitter(Buffer* b) : b_(b != nullptr && !b->generated ? b : nullptr) {
        if (b_ == nullptr) return;
        b_->steps.clear();
        b_->length = pad();
        if (b_->length > b_->capacity) overflow_ = true;
    }
    bool active() const { return b_ != nullptr; }

    void save() {
        if (saved_) return;
        step(Op::kSave);
        saved_ = true;
    }
    void restore() {
        if (!saved_) return;
        step(Op::kRestore);
        saved_ = false;
    }
    // One element: the copy for a count of 1, the string move (after the
    // save) for more.
    void element(u32 size, u32 count, const u8* src, u8* dst) {
        if (count == 0 || !validSize(size)) return;
        if (count >= 2) save();
        step(count < 2 ? Op::kCopy : Op::kRun, size, count, src, dst);
    }
    void chunkEnd() {
        restore();
        step(Op::kChunkEnd);
    }
    void selectPage(u32 page, SelectPageFn fn) {
        if (page == page_) return;
        b_->selectPage = fn;
        step(Op::kPage, 0, page);
        page_ = page;
    }
    // The end of the buffer: restore, last end, then the seal.
    void finish() {
        if (b_ == nullptr) return;
        restore();
        step(Op::kLastEnd);
        if (overflow_) {
            // Invariant 1: an empty routine rather than a partial one.
            b_->steps.clear();
            b_->length = pad();
            overflow_ = false;
            if (b_->length + kEndBytes <= b_->capacity) step(Op::kLastEnd);
            else b_->length = 0;
        }
        seal();
    }

private:
    u32 pad() const { return (4 - b_->misalign % 4) % 4; }

    void step(Op op, u32 size = 0, u32 n = 0, const u8* src = nullptr, u8* dst = nullptr) {
        if (overflow_) return;
        const u32 len = stepBytes(op, size);
        if (static_cast<u64>(b_->length) + len > b_->capacity || b_->steps.size() == b_->steps.capacity()) {
            overflow_ = true;
            return;
        }
        b_->steps.push_back(Step{op, static_cast<u8>(size), 0, n, src, dst});
        b_->length += len;
    }

    void seal() {
        b_->generated = true;
        if (b_->backend != Backend::kNative) return;
        if (b_->length != 0 && encodeAndSeal(*b_)) {
            std::vector<Step>().swap(b_->steps);
            return;
        }
        if (b_->length == 0) {
            unmapNative(*b_);  // nothing to run
            return;
        }
        // Execute permission refused: the same steps, interpreted.
        noteNativeRefused();
        unmapNative(*b_);
        b_->backend = Backend::kInterpreter;
    }

    Buffer* b_;
    bool saved_ = false;
    bool overflow_ = false;
    u32 page_ = kNoSelectedPage;
};

}  // namespace
}  // namespace detail

using namespace detail;

// ---- backend ---------------------------------------------------------------------

Backend defaultBackend() {
    const int forced = gForced.load();
    if (forced != kNotForced) {
        const auto b = static_cast<Backend>(forced);
        return b == Backend::kNative && !nativeMemoryAvailable() ? Backend::kInterpreter : b;
    }
    const char* env = std::getenv("NX_PLC_INTERPRETER");
    if (env != nullptr && std::strcmp(env, "1") == 0) return Backend::kInterpreter;
    return nativeMemoryAvailable() ? Backend::kNative : Backend::kInterpreter;
}

void forceBackend(Backend backend) { gForced.store(static_cast<int>(backend)); }
void clearForcedBackend() { gForced.store(kNotForced); }

void setBatteryRamSeam(const BatteryRamSeam* seam) { gBattery.store(seam); }
void setStartMisalignSeam(u32 bytes) { gMisalign.store(bytes % 4); }

// ---- sizes -----------------------------------------------------------------------

CodeSize rfshCodeSize(const std::vector<CodeRun>& runs, u8 dir) {
    if (cram_image == nullptr) return {0, 0};  // no PLC image: nothing to refresh
    u64 count = 0, elements = 0, boundaries = 0;
    for (const CodeRun& r : runs) {
        if (r.dir != dir) continue;
        count += r.count;
        elements += elementBytes(r.size, r.count);
        if (r.boundary) ++boundaries;
    }
    if (elements == 0) return {clampCount(count), 0};
    u64 bytes = elements + kFixedBytes;
    if (boundaries != 0) bytes += kBoundaryBytes * (boundaries + 1);
    return {clampCount(count), clampBytes(bytes)};
}

CodeSize retainOutCodeSize(const std::vector<CodeRun>& runs) {
    const Battery bat = battery();
    if (!bat.present || bat.compact) return {0, 0};
    u64 count = 0, elements = 0;
    for (const CodeRun& r : runs) {
        if (r.dir != 'Q' || (r.memType & 0x2000) == 0) continue;
        count += r.count;
        elements += pagedBytes(bat, r.offset, r.size, r.count);
    }
    if (elements == 0) return {clampCount(count), 0};
    return {clampCount(count), clampBytes(elements + kFixedBytes)};
}

CodeSize retainCellCodeSize(const std::vector<RetainRun>& runs) {
    const Battery bat = battery();
    const bool paged = bat.present && !bat.compact;
    u64 count = 0, elements = 0;
    for (const RetainRun& r : runs) {
        count += r.count;
        elements += elementBytes(r.size, r.count);
        u64 off = 0;
        if (paged && cellOffset(bat, r.cell, &off)) elements += pagedBytes(bat, off, r.size, r.count);
    }
    if (elements == 0) return {clampCount(count), 0};
    return {clampCount(count), clampBytes(elements + kFixedBytes)};
}

// ---- buffers ---------------------------------------------------------------------

BufferPtr allocBuffer(u32 bytes) {
    // More code than any definition's variables can need (8 MB of one-byte
    // elements is 150 MB of copies) is refused: 4110, not an exhausted machine.
    constexpr u32 kMaxCodeBytes = 1u << 30;
    if (bytes == 0 || bytes > kMaxCodeBytes) return nullptr;
    try {
        BufferPtr b(new Buffer);
        b->capacity = bytes;
        // Every step but the pad takes at least 3 code bytes, and saves and
        // restores come with a string move: a sixth of the bytes is ample.
        b->steps.reserve(bytes / 6 + 4);
        b->backend = defaultBackend();
        b->misalign = gMisalign.load();
        if (b->backend == Backend::kNative && !mapNative(*b, b->misalign)) {
            if (!nativeMemoryAvailable()) b->backend = Backend::kInterpreter;
            else return nullptr;  // no memory
        }
        if (b->backend == Backend::kNative) {
            b->misalign = static_cast<u32>(reinterpret_cast<std::uintptr_t>(b->start) % 4);
        }
        return b;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void BufferDeleter::operator()(Buffer* buffer) const {
    if (buffer == nullptr) return;
    unmapNative(*buffer);
    delete buffer;
}

Backend backendOf(const Buffer& buffer) { return buffer.backend; }

// ---- generation ------------------------------------------------------------------

void genRfshCode(Buffer* in, Buffer* out, const std::vector<CodeRun>& runs, u8* area0, u8* image) {
    Emitter ei(in), eo(out != in ? out : nullptr);  // one buffer never takes both directions
    if (area0 != nullptr && image != nullptr) {
        for (const CodeRun& r : runs) {
            if (r.dir == 'I') {
                if (!ei.active()) continue;
                ei.element(r.size, r.count, area0 + r.offset, image + r.offset);
                if (r.boundary) ei.chunkEnd();  // the chunk closes after this run
            } else if (r.dir == 'Q') {
                if (!eo.active()) continue;
                if (r.boundary) eo.chunkEnd();  // the chunk opens with this run
                eo.element(r.size, r.count, image + r.offset, area0 + r.offset);
            }
        }
    }
    eo.finish();
    ei.finish();
}

void genRetainRfshCode(Buffer& buffer, const std::vector<CodeRun>& runs, u8* area0) {
    Emitter e(&buffer);
    const Battery bat = battery();
    if (area0 != nullptr && bat.present && !bat.compact) {
        for (const CodeRun& r : runs) {
            if (r.dir != 'Q' || (r.memType & 0x2000) == 0 || r.count == 0 || !validSize(r.size)) continue;
            forPagedPieces(bat, r.offset, r.size, r.count, [&](u32 first, u32 n, u32 page, u8* dst) {
                e.selectPage(page, bat.select);
                e.element(r.size, n, area0 + r.offset + static_cast<u64>(first) * r.size, dst);
            });
        }
    }
    e.finish();
}

void genRetainAddressRfshCode(Buffer& buffer, const std::vector<RetainRun>& runs) {
    Emitter e(&buffer);
    const Battery bat = battery();
    const bool paged = bat.present && !bat.compact;
    e.save();
    for (const RetainRun& r : runs) {
        if (r.ram == nullptr || r.cell == nullptr) continue;
        e.element(r.size, r.count, r.ram, r.cell);
        u64 off = 0;
        if (!paged || r.count == 0 || !validSize(r.size) || !cellOffset(bat, r.cell, &off)) continue;
        forPagedPieces(bat, off, r.size, r.count, [&](u32 first, u32 n, u32 page, u8* dst) {
            e.selectPage(page, bat.select);
            e.element(r.size, n, r.ram + static_cast<u64>(first) * r.size, dst);
        });
    }
    e.finish();
}

// ---- chunk protocol --------------------------------------------------------------

Chunk firstChunk(const Buffer& buffer) {
    if (!buffer.generated || buffer.length == 0) return nullptr;
    if (buffer.backend == Backend::kNative) return buffer.start;
    return buffer.steps.empty() ? nullptr : buffer.steps.data();
}

Chunk runChunk(const Buffer& buffer, Chunk chunk) {
    if (chunk == nullptr || !buffer.generated) return nullptr;
    if (buffer.backend == Backend::kNative) return runNative(chunk);
    return runInterpreted(buffer, chunk);
}

void runRoutine(const Buffer& buffer) {
    for (Chunk c = firstChunk(buffer); c != nullptr; c = runChunk(buffer, c)) {
    }
}

const u8* codeBytes(const Buffer& buffer, u32* size) {
    if (buffer.backend != Backend::kNative || !buffer.generated || buffer.start == nullptr) {
        if (size != nullptr) *size = 0;
        return nullptr;
    }
    if (size != nullptr) *size = buffer.length;
    return buffer.start;
}

}  // namespace Gencode
