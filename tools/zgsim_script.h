// zgsim_script.h - the cycle script of the simulation host: PLC value
// changes spread over a number of cycles, and pauses.
//
// Who calls it: zgsim once at start (parse), then once per step; the tests
// and the fuzz target.
// Never: accept a value outside its address type, a cycle count of 0 or past
// kMaxScriptCycles, an address the memory interface refuses, or a line it
// does not wholly understand (every error names its line).
//
// Grammar, one statement per line, blanks and tabs between words, "#" starts
// a comment to the end of the line, empty lines ignored, keywords in any case:
//
//   move ADDR=VALUE [ADDR=VALUE ...] [in N cycle[s]]   (N default 1)
//   wait N [cycle[s]]
//
// ADDR is a memory address text ("MD0", "MW10", "MB3", "MX4.1"; byte
// offsets), VALUE a decimal integer (optional sign) within the address type:
// bit 0..1, byte 0..255, word -32768..32767, double word 32-bit signed.
// A move ramps every address linearly from its value at the start of the move
// to VALUE, reaching it on the N-th cycle.
#pragma once

#include "MemoryAddress.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zgsim {

inline constexpr std::uint32_t kMaxScriptCycles = 1'000'000;      // per statement
inline constexpr std::uint64_t kMaxScriptTotalCycles = 10'000'000;  // per script
inline constexpr std::size_t kMaxScriptLineBytes = 4096;

struct ScriptTarget {
    ZemoMem::MemoryAddress address;  // Enabled, type and byte offset set
    std::int32_t value = 0;
    std::string text;  // the address as written
};

struct ScriptStep {
    enum class Kind { Move, Wait } kind = Kind::Wait;
    std::vector<ScriptTarget> targets;  // Move only
    std::uint32_t cycles = 1;
    int line = 0;
};

struct Script {
    std::vector<ScriptStep> steps;
    std::uint64_t totalCycles = 0;
    std::uint32_t imageBytes = 0;  // one past the last byte any address touches
};

struct ScriptError {
    int line = 0;
    std::string message;
};

// Parses the whole text; false with the first error (no partial script).
bool parseScript(std::string_view text, Script& out, ScriptError& error);

// The value of a ramp at cycle k of n (1-based; k == n gives the target).
std::int32_t rampValue(std::int32_t from, std::int32_t to, std::uint32_t k, std::uint32_t n);

// Reads and writes one address in a little-endian image; false outside it.
bool readImage(const std::vector<std::uint8_t>& image, const ZemoMem::MemoryAddress& a, std::int32_t& value);
bool writeImage(std::vector<std::uint8_t>& image, const ZemoMem::MemoryAddress& a, std::int32_t value);

}  // namespace zgsim
