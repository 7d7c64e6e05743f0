// zgsim_script.cpp - parser of the simulation host's cycle script and the
// image accessors it plays through (see zgsim_script.h).
//
// Who calls it: zgsim at start and per cycle; tests; the fuzz target.
// Never: read past the text or the image; overflow a number; throw.
#include "zgsim_script.h"

#include "MemManager.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace zgsim {

namespace {

using ZemoMem::MemType;

// The casts to unsigned char matter: tolower is undefined for negative values, which a plain char
// above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The words are views into the line, so the caller's text must outlive them. A carriage return
// counts as a blank, which lets files with CRLF line ends parse.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        // Trailing blanks leave j equal to i at the end of the line; the test keeps an empty word
        // out.
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// A decimal integer with an optional sign, wholly; false on overflow of 64 bits.
bool parseInt(std::string_view t, std::int64_t& out) {
    if (t.empty()) return false;
    bool neg = false;
    std::size_t i = 0;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        i = 1;
    }
    if (i >= t.size()) return false;
    std::int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        // Tested before multiplying, since signed overflow is undefined. With v at
        // 922337203685477580 a next digit 7 passes and gives the 64-bit maximum, while 8 lowers
        // the limit to 922337203685477579 and is refused. The sign is applied last, so the most
        // negative 64-bit value is refused too.
        if (v > (std::numeric_limits<std::int64_t>::max() - (t[i] - '0')) / 10) return false;
        v = v * 10 + (t[i] - '0');
    }
    out = neg ? -v : v;
    return true;
}

// Bytes are unsigned but words and double words are signed, matching how readImage widens them. A
// type not listed accepts no value.
bool valueFits(MemType type, std::int64_t v) {
    switch (type) {
    case MemType::Bit: return v == 0 || v == 1;
    case MemType::Byte: return v >= 0 && v <= 255;
    case MemType::Word: return v >= -32768 && v <= 32767;
    case MemType::DWord: return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    default: return false;
    }
}

const char* rangeText(MemType type) {
    switch (type) {
    case MemType::Bit: return "0 or 1";
    case MemType::Byte: return "0..255";
    case MemType::Word: return "-32768..32767";
    default: return "-2147483648..2147483647";
    }
}

bool cycleCount(std::string_view t, std::uint32_t& out, std::string& why) {
    std::int64_t n = 0;
    if (!parseInt(t, n)) {
        why = "a cycle count is a whole number, not \"" + std::string(t) + "\"";
        return false;
    }
    // This bound also makes the narrowing to 32 bits below lossless.
    if (n < 1 || n > kMaxScriptCycles) {
        why = "a cycle count is 1.." + std::to_string(kMaxScriptCycles) + ", not " + std::string(t);
        return false;
    }
    out = static_cast<std::uint32_t>(n);
    return true;
}

bool isCyclesWord(std::string_view w) { return iequals(w, "cycle") || iequals(w, "cycles"); }

// Fills step as it goes, so after a false return it may hold some targets; parseScript then drops
// it. A blank or comment-only line succeeds with empty set, and its step must not be used.
bool parseLine(std::string_view line, ScriptStep& step, bool& empty, std::string& why) {
    // The cut comes before the split into words, so a comment may touch a word: "MD0=5#x" reads as
    // "MD0=5".
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    const std::vector<std::string_view> w = words(line);
    empty = w.empty();
    if (empty) return true;
    if (iequals(w[0], "wait")) {
        step.kind = ScriptStep::Kind::Wait;
        if (w.size() < 2 || w.size() > 3) {
            why = "expected \"wait N [cycles]\"";
            return false;
        }
        if (!cycleCount(w[1], step.cycles, why)) return false;
        if (w.size() == 3 && !isCyclesWord(w[2])) {
            why = "unexpected \"" + std::string(w[2]) + "\" after the cycle count";
            return false;
        }
        return true;
    }
    if (!iequals(w[0], "move")) {
        why = "unknown statement \"" + std::string(w[0]) + "\" (expected move or wait)";
        return false;
    }
    step.kind = ScriptStep::Kind::Move;
    std::size_t i = 1;
    // Stops on "in" or at the end of the words; i keeps that position for the cycle count check
    // after the loop.
    for (; i < w.size() && !iequals(w[i], "in"); ++i) {
        const std::size_t eq = w[i].find('=');
        // Address, sign and value must be one word, so "MD0 = 5" fails here. A second "=" lands in
        // the value and is refused by parseInt.
        if (eq == std::string_view::npos || eq == 0 || eq + 1 == w[i].size()) {
            why = "expected ADDR=VALUE, not \"" + std::string(w[i]) + "\"";
            return false;
        }
        ScriptTarget t;
        t.text = std::string(w[i].substr(0, eq));
        std::string err;
        if (!ZemoMem::MemManager::ParseAddress(t.text, 0, false, true, t.address, &err)) {
            why = "bad address \"" + t.text + "\": " + err;
            return false;
        }
        std::int64_t v = 0;
        const std::string_view vt = w[i].substr(eq + 1);
        if (!parseInt(vt, v)) {
            why = "the value of " + t.text + " is a whole number, not \"" + std::string(vt) + "\"";
            return false;
        }
        // Needs the type that ParseAddress has just set, so the address must be parsed first.
        // Passing also means the value fits the 32-bit cast below.
        if (!valueFits(t.address.Type, v)) {
            why = "the value of " + t.text + " must be " + rangeText(t.address.Type) + ", not " + std::string(vt);
            return false;
        }
        t.value = static_cast<std::int32_t>(v);
        step.targets.push_back(std::move(t));
    }
    if (step.targets.empty()) {
        why = "a move names at least one ADDR=VALUE";
        return false;
    }
    step.cycles = 1;
    if (i < w.size()) {  // "in N [cycles]"
        // One or two words must follow "in". For "move MD0=5 in 10 cycles" i is 2 and there are 5
        // words, so i + 3 equals the size and passes; a sixth word is refused.
        if (i + 1 >= w.size() || i + 3 < w.size()) {
            why = "expected \"in N cycles\" at the end of a move";
            return false;
        }
        if (!cycleCount(w[i + 1], step.cycles, why)) return false;
        if (i + 2 < w.size() && !isCyclesWord(w[i + 2])) {
            why = "unexpected \"" + std::string(w[i + 2]) + "\" after the cycle count";
            return false;
        }
    }
    return true;
}

}  // namespace

bool parseScript(std::string_view text, Script& out, ScriptError& error) {
    // Cleared up front and filled only by the final move from s, so any failure leaves the caller
    // an empty script.
    out = Script{};
    Script s;
    int lineNo = 0;
    std::size_t pos = 0;
    // The test includes pos == size, so empty text, or text ending in a newline, yields one last
    // empty line; find then returns npos and the loop ends.
    while (pos <= text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        ++lineNo;
        // Measured on the raw line, so comments and a carriage return count towards the limit.
        if (line.size() > kMaxScriptLineBytes) {
            error = {lineNo, "line longer than " + std::to_string(kMaxScriptLineBytes) + " bytes"};
            return false;
        }
        if (line.find('\0') != std::string_view::npos) {
            error = {lineNo, "a NUL byte in the line"};
            return false;
        }
        ScriptStep step;
        step.line = lineNo;
        bool empty = false;
        std::string why;
        if (!parseLine(line, step, empty, why)) {
            error = {lineNo, why};
            return false;
        }
        if (!empty) {
            s.totalCycles += step.cycles;
            // Checked after each step, and one step adds at most kMaxScriptCycles, so the sum
            // cannot wrap however long the script is. Reaching the limit exactly is allowed.
            if (s.totalCycles > kMaxScriptTotalCycles) {
                error = {lineNo, "the script runs more than " + std::to_string(kMaxScriptTotalCycles) + " cycles"};
                return false;
            }
            for (const ScriptTarget& t : step.targets) {
                // Widened before adding, so an offset near the 32-bit limit does not wrap to a
                // small end.
                const std::uint64_t end = std::uint64_t{t.address.Address} + ZemoMem::memTypeBytes(t.address.Type);
                s.imageBytes = static_cast<std::uint32_t>(std::max<std::uint64_t>(s.imageBytes, end));
            }
            s.steps.push_back(std::move(step));
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    out = std::move(s);
    return true;
}

// Halves round away from zero: from 0 to 10 in 4 cycles gives 3, 5, 8, 10. A bit going from 0 to 1
// in 4 cycles gives 0, 1, 1, 1, so it switches halfway.
std::int32_t rampValue(std::int32_t from, std::int32_t to, std::uint32_t k, std::uint32_t n) {
    // Returns the target itself, so the last cycle carries no rounding, and n == 0 never reaches
    // the division.
    if (n == 0 || k >= n) return to;
    // The difference is taken in double because two 32-bit values can lie further apart than 32
    // bits hold.
    const double v = from + (static_cast<double>(to) - from) * static_cast<double>(k) / n;
    return static_cast<std::int32_t>(std::llround(v));
}

// On false value is left untouched; playScript ignores the result and then ramps from the 0 it put
// there.
bool readImage(const std::vector<std::uint8_t>& image, const ZemoMem::MemoryAddress& a, std::int32_t& value) {
    const std::uint64_t end = std::uint64_t{a.Address} + ZemoMem::memTypeBytes(a.Type);
    if (a.Type == MemType::None || end > image.size()) return false;
    const std::uint8_t* p = image.data() + a.Address;
    switch (a.Type) {
    case MemType::Bit: value = (p[0] >> (a.Bit & 7)) & 1; break;
    case MemType::Byte: value = p[0]; break;
    // The step through int16_t extends the sign: bytes FE FF form 0xFFFE and read as -2.
    case MemType::Word: value = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | p[1] << 8)); break;
    default:
        value = static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                          std::uint32_t{p[3]} << 24);
    }
    return true;
}

bool writeImage(std::vector<std::uint8_t>& image, const ZemoMem::MemoryAddress& a, std::int32_t value) {
    const std::uint64_t end = std::uint64_t{a.Address} + ZemoMem::memTypeBytes(a.Type);
    if (a.Type == MemType::None || end > image.size()) return false;
    std::uint8_t* p = image.data() + a.Address;
    // Shifting the unsigned form yields the two's complement bytes, so -2 as a word is stored as
    // FE FF, low byte first as readImage expects.
    const auto u = static_cast<std::uint32_t>(value);
    switch (a.Type) {
    case MemType::Bit:
        // Changes one bit and keeps the other seven, which may belong to other addresses; any
        // nonzero value sets it.
        p[0] = static_cast<std::uint8_t>(value ? (p[0] | 1u << (a.Bit & 7)) : (p[0] & ~(1u << (a.Bit & 7))));
        break;
    case MemType::Byte: p[0] = static_cast<std::uint8_t>(u); break;
    case MemType::Word:
        p[0] = static_cast<std::uint8_t>(u);
        p[1] = static_cast<std::uint8_t>(u >> 8);
        break;
    default:
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
    }
    return true;
}

}  // namespace zgsim
