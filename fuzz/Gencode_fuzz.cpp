// Fuzz target of the refresh code generator: random run lists (sizes, counts,
// offsets within a bounded area, boundaries, retained outputs) are generated
// on both backends and run chunk by chunk over guarded areas; after every
// chunk the areas must equal a plain reference copier's, and the retained
// outputs written into a battery-RAM window of the target's own must equal
// the reference's. Catches template bugs (a wrong length, address or count).
// After a chunk the bytes the runs of that chunk and of the next one cover
// are compared (copied, and not yet copied); after the last one the whole
// areas (nothing else touched).
#include "Gencode.h"
#include "Vars.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

using namespace Gencode;

namespace {

constexpr u32 kAreaBytes = 1 << 16;
constexpr u32 kWindowBytes = 32768;

// Read-write memory between two inaccessible pages.
u8* guarded(std::size_t bytes) {
    const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* m = mmap(nullptr, bytes + 2 * p, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    u8* base = static_cast<u8*>(m) + p;
    if (mprotect(base, bytes, PROT_READ | PROT_WRITE) != 0) std::abort();
    return base;
}

u8* gArea0 = guarded(kAreaBytes);
u8* gImage = guarded(kAreaBytes);
u8* gWindow = guarded(kWindowBytes);

u32 selectPage(u32 page) { return page; }
u32 toVirtual(u32 offset) { return kPagedBase + 16 + offset; }

bool copyable(u32 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

std::vector<CodeRun> decode(const u8* data, std::size_t size) {
    static const u32 kSizes[] = {1, 2, 4, 8, 3, 0, 16, 260};
    std::vector<CodeRun> runs;
    for (std::size_t k = 0; k + 6 <= size && runs.size() < 2000; k += 6) {
        const u8* d = data + k;
        const u32 elem = kSizes[(d[0] >> 2) & 7];
        const u32 count = (d[1] | (d[2] << 8)) % 700;
        const u32 offset = (d[3] | (d[4] << 8) | (d[5] << 16)) % kAreaBytes;
        if (static_cast<u64>(offset) + static_cast<u64>(elem) * count > kAreaBytes) continue;
        runs.push_back(CodeRun{static_cast<u8>(d[0] & 1 ? 'Q' : 'I'), static_cast<u8>((d[0] >> 1) & 1),
                               static_cast<u16>(d[0] & 0x20 ? 0x2000 : 0), elem, count, offset});
    }
    return runs;
}

// Pseudo-random bytes, made once: each input starts the areas at an offset
// of its own into them.
const std::vector<u8>& pattern() {
    static const std::vector<u8> p = [] {
        std::vector<u8> v(3 * kAreaBytes);
        u32 seed = 12345u;
        for (u8& b : v) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<u8>(seed >> 16);
        }
        return v;
    }();
    return p;
}

void fill(u32 seed) {
    const u8* p = pattern().data() + seed % kAreaBytes;
    std::memcpy(gArea0, p, kAreaBytes);
    std::memcpy(gImage, p + kAreaBytes, kAreaBytes);
    std::memset(gWindow, 0, kWindowBytes);
}

// The bytes a run covers are equal in the area and its reference.
bool sameRange(const u8* a, const std::vector<u8>& ref, const CodeRun& r) {
    const std::size_t n = static_cast<std::size_t>(r.size) * r.count;
    return n == 0 || std::memcmp(a + r.offset, ref.data() + r.offset, n) == 0;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// The reference copies, made once: an allocation of this size per input
// costs the run more than the code under test (fresh pages every time).
std::vector<u8>& reference(int which) {
    static std::vector<u8> refs[3] = {std::vector<u8>(kAreaBytes), std::vector<u8>(kAreaBytes),
                                      std::vector<u8>(kWindowBytes)};
    return refs[which];
}

void runBackend(const std::vector<CodeRun>& runs, Backend backend, u32 seed) {
    fill(seed);
    std::vector<u8>& refA = reference(0);
    std::vector<u8>& refI = reference(1);
    std::vector<u8>& refW = reference(2);
    std::memcpy(refA.data(), gArea0, kAreaBytes);
    std::memcpy(refI.data(), gImage, kAreaBytes);
    std::memset(refW.data(), 0, kWindowBytes);
    forceBackend(backend);
    const CodeSize si = rfshCodeSize(runs, 'I'), so = rfshCodeSize(runs, 'Q');
    BufferPtr in = si.bytes ? allocBuffer(si.bytes) : nullptr;
    BufferPtr out = so.bytes ? allocBuffer(so.bytes) : nullptr;
    const CodeSize sr = retainOutCodeSize(runs);
    BufferPtr ret = sr.bytes ? allocBuffer(sr.bytes) : nullptr;
    clearForcedBackend();
    check((si.bytes == 0 || in) && (so.bytes == 0 || out) && (sr.bytes == 0 || ret));
    genRfshCode(in.get(), out.get(), runs, gArea0, gImage);
    for (u8 dir : {u8('I'), u8('Q')}) {
        const Buffer* b = dir == 'I' ? in.get() : out.get();
        u32 chunks = 1;
        bool copies = false;
        for (const CodeRun& r : runs)
            if (r.dir == dir) chunks += r.boundary, copies |= copyable(r.size) && r.count != 0;
        if (b == nullptr) {
            check(!copies);
            continue;
        }
        // The runs of each chunk (a boundary run opens the next chunk of
        // outputs, and closes the chunk of inputs it ends).
        std::vector<std::vector<const CodeRun*>> ofChunk(chunks);
        u32 at = 0;
        for (const CodeRun& r : runs) {
            if (r.dir != dir) continue;
            if (dir == 'Q' && r.boundary) ++at;
            if (copyable(r.size) && r.count != 0) ofChunk[at].push_back(&r);
            if (dir == 'I' && r.boundary) ++at;
        }
        u8* const to = dir == 'I' ? gImage : gArea0;
        std::vector<u8>& refTo = dir == 'I' ? refI : refA;
        const std::vector<u8>& refFrom = dir == 'I' ? refA : refI;
        Chunk c = firstChunk(*b);
        for (u32 k = 0; k < chunks; ++k) {
            check(c != nullptr);
            c = runChunk(*b, c);
            for (const CodeRun* r : ofChunk[k]) {
                const std::size_t n = static_cast<std::size_t>(r->size) * r->count;
                std::memcpy(refTo.data() + r->offset, refFrom.data() + r->offset, n);
            }
            // What chunk k copied, and what the next one must not have yet.
            for (const CodeRun* r : ofChunk[k]) check(sameRange(to, refTo, *r));
            if (k + 1 < chunks)
                for (const CodeRun* r : ofChunk[k + 1]) check(sameRange(to, refTo, *r));
        }
        check(c == nullptr);
        check(std::memcmp(gArea0, refA.data(), kAreaBytes) == 0);
        check(std::memcmp(gImage, refI.data(), kAreaBytes) == 0);
    }
    if (ret) {
        genRetainRfshCode(*ret, runs, gArea0);
        runRoutine(*ret);
        for (const CodeRun& r : runs) {
            if (r.dir != 'Q' || !(r.memType & 0x2000) || !copyable(r.size)) continue;
            for (u32 j = 0; j < r.count; ++j) {
                const u32 off = r.offset + j * r.size;
                const u32 win = (16 + off) % kWindowBytes;
                if (win + r.size > kWindowBytes) continue;
                std::memcpy(refW.data() + win, gArea0 + off, r.size);
            }
        }
        check(std::memcmp(gWindow, refW.data(), kWindowBytes) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    static u8 imageMarker = 0;
    cram_image = &imageMarker;  // a PLC image exists
    static const BatteryRamSeam seam{gWindow, gArea0, &toVirtual, &selectPage, false};
    setBatteryRamSeam(&seam);
    const std::vector<CodeRun> runs = decode(data, size);
    u32 seed = 2166136261u;
    for (std::size_t k = 0; k < size; ++k) seed = (seed ^ data[k]) * 16777619u;
    runBackend(runs, Backend::kNative, seed);
    runBackend(runs, Backend::kInterpreter, seed);
    return 0;
}
