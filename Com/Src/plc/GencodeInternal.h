// Inside the refresh code generator: the element list both backends share,
// the buffer record, and the two backends' entry points (the x86-64 template
// encoder and executable memory in Gencode_x64.cpp, the interpreter in
// Gencode_interp.cpp).
//
// Callers: Gencode*.cpp only.
// Never: include this outside the generator.
#pragma once

#include "CodeMap.h"
#include "Gencode.h"

#include <vector>

namespace Gencode::detail {

// One step of generated code. The native backend encodes each step with its
// template (Gencode_x64.cpp); the interpreter runs the same steps in the same
// order (Gencode_interp.cpp).
enum class Op : u8 {
    kCopy,      // one element of `size` bytes, src -> dst
    kRun,       // `n` elements of `size` bytes, src -> dst, ascending
    kSave,      // keep the caller's registers around string moves (no-op when interpreted)
    kRestore,   // give them back
    kChunkEnd,  // this chunk answers the step after it as the next chunk
    kLastEnd,   // this chunk answers none: the last chunk
    kPage,      // select battery-RAM page `n` through selectPage
};

struct Step {
    Op op;
    u8 size;       // 1, 2, 4 or 8 (copies and runs)
    u16 reserved;
    u32 n;         // elements (runs) or page (page selection)
    const u8* src;
    u8* dst;
};
static_assert(sizeof(Step) == 24);

// Template lengths in bytes (the table in Gencode_x64.cpp defines them).
u32 stepBytes(Op op, u32 size);
constexpr u32 kSaveBytes = 3;
constexpr u32 kRestoreBytes = 3;
constexpr u32 kEndBytes = 12;
constexpr u32 kPageSelectBytes = 31;
constexpr u32 kMaxPad = 3;
// The fixed part of every buffer: the pad, one save, one restore, the last end.
constexpr u32 kFixedBytes = kMaxPad + kSaveBytes + kRestoreBytes + kEndBytes;
// Per chunk boundary: a restore, a chunk end and the next chunk's save.
constexpr u32 kBoundaryBytes = kRestoreBytes + kEndBytes + kSaveBytes;

using SelectPageFn = u32 (*)(u32 page);

}  // namespace Gencode::detail

namespace Gencode {

// A code buffer. Native: a private mapping written while read-write, then
// sealed read-execute; steps are dropped after sealing. Interpreter: the
// step list itself. `length` counts code bytes as the native encoding lays
// them out (pad included) for both, so both obey the same capacity.
class Buffer {
public:
    Backend backend = Backend::kInterpreter;
    Win::CodeMapping map;       // native: the mapping
    u8* start = nullptr;        // native: the first code byte (the first chunk)
    u32 misalign = 0;           // start address mod 4 (pad = (4 - misalign) % 4)
    u32 capacity = 0;           // code bytes allowed
    u32 length = 0;             // code bytes laid out
    bool generated = false;     // generation done (and sealed)
    detail::SelectPageFn selectPage = nullptr;
    std::vector<detail::Step> steps;
};

namespace detail {

// Native memory: true when a read-write mapping that can be made
// read-execute is available (probed once; a refusal is remembered).
bool nativeMemoryAvailable();
void noteNativeRefused();
bool mapNative(Buffer& b, u32 misalign);
void unmapNative(Buffer& b);
// Encodes b.steps into the mapping and seals it read-execute; false when the
// system refuses execute permission (the buffer stays with its steps).
bool encodeAndSeal(Buffer& b);
Chunk runNative(Chunk chunk);
// Tests: behave as if the system refused execute permission (true), or probe
// again (false).
void refuseNativeForTests(bool refuse);
Chunk runInterpreted(const Buffer& b, Chunk chunk);

}  // namespace detail
}  // namespace Gencode
