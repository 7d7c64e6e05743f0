// Fuzz target: the definition compiler fed by a grammar-aware generator. The
// input bytes choose type definitions (nested inline bodies, unions), variables
// of every type with attributes and dimensions (numbers, constants,
// MAX_SPACE), sections and constants, with names sometimes reused so the clash
// rules are reached. On success the layout invariants are checked: every
// offset aligned, members disjoint and in order inside their structure, union
// members at 0, variables disjoint and in order inside the definition, the
// limits inside it, ranges sorted and disjoint, and a second compilation
// identical to the first. On a failure the error names its line.
#include "Defcn.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes definition text from the input bytes. run() picks the statements, body() and dim() fill
// them in, and everything is appended to out. The text follows the grammar but need not compile,
// since names may clash and dimensions may be 0 or huge.
struct Gen {
    Gen(const uint8_t* data, size_t size) : p(data), n(size) {}
    const uint8_t* p;
    size_t n;
    size_t i = 0;
    std::string out;
    // Starts with the built-in types and grows by each typedef name, so it is never empty and the
    // modulo picks below are valid.
    std::vector<std::string> types{"byte", "string", "word", "dword", "double"};
    std::vector<std::string> names;
    std::vector<std::string> defines;
    u32 counter = 0;
    bool sectionOpen = false;
    std::string section;

    // Gives 0 once the input is used up, so a statement begun on the last byte is still completed.
    u32 byte() { return i < n ? p[i++] : 0; }
    bool more() const { return i < n; }
    std::string fresh() {
        std::string s = "n";
        // The counter is written in base 26, lowest digit first: 1 gives "nb", 26 gives "nab". It
        // only grows, so no result repeats.
        u32 c = ++counter;
        while (c) {
            s += static_cast<char>('a' + c % 26);
            c /= 26;
        }
        return s;
    }
    std::string name() {
        const u32 b = byte();
        if (b < 24 && !names.empty()) return names[b % names.size()];  // reuse: clashes
        std::string s = fresh();
        names.push_back(s);
        return s;
    }
    void attr() {
        switch (byte() % 8) {
        case 0: out += "RETAIN "; break;
        case 1: out += "CHKSUM "; break;
        case 2: out += "PERSIST "; break;
        default: break;
        }
    }
    // Bytes past the listed cases leave a scalar. MAX_SPACE is tried only for variables, not for
    // members.
    void dim(bool top) {
        const u32 b = byte();
        switch (b % 10) {
        case 0: out += "[" + std::to_string(1 + byte() % 40) + "]"; break;
        // Joined to the name without brackets: "nb" becomes "nb3". Generated names hold letters
        // only, so the digits stand out.
        case 1: out += std::to_string(1 + byte() % 7); break;
        case 2:
            if (!defines.empty()) out += "[" + defines[byte() % defines.size()] + "]";
            break;
        case 3:
            if (top && byte() < 8) out += "[MAX_SPACE]";
            break;
        // Gives 0 to 255000 elements, reaching both a zero dimension and very large variables.
        case 4: out += "[" + std::to_string(byte() * 1000) + "]"; break;
        default: break;
        }
    }
    void body(u32 depth) {
        out += "{ ";
        const u32 members = 1 + byte() % 5;
        for (u32 k = 0; k < members; ++k) {
            attr();
            const u32 b = byte();
            // The depth limit also ends the recursion: past the input b is 0, which would
            // otherwise open a nested body each time.
            if (depth < 4 && b % 7 == 0) {
                // A b of 14 opens a union (14 % 7 is 0 and bit 3 is set), a b of 7 a structure.
                out += (b & 8) ? "union " : "struct ";
                body(depth + 1);
            } else {
                out += types[b % types.size()] + " ";
            }
            out += name();
            dim(false);
            out += "; ";
        }
        out += "} ";
    }
    std::string run() {
        // The size is tested between statements only, so the text can pass 20000 by the last one.
        while (more() && out.size() < 20000) {
            const u32 b = byte();
            switch (b % 9) {
            case 0:
            case 1: {
                out += (b & 16) ? "typedef union " : "typedef struct ";
                body(1);
                const std::string t = name();
                out += t + ";\n";
                types.push_back(t);
                break;
            }
            case 2: {
                // Uses fresh(), not name(), so a constant is never in names and cannot be reused
                // for a type or variable.
                const std::string d = fresh();
                out += "#define " + d + " " + std::to_string(byte() % 50) + "\n";
                defines.push_back(d);
                break;
            }
            case 3: {
                static const char* kSections[] = {"NoRfsh", "ShDrive", "SysInfo", "Other"};
                if (sectionOpen) {
                    out += "ENDSECTION " + section + "\n";
                    sectionOpen = false;
                } else {
                    section = kSections[byte() % 4];
                    out += "SECTION " + section + "\n";
                    sectionOpen = true;
                }
                break;
            }
            default:
                attr();
                out += types[byte() % types.size()] + " " + name();
                dim(true);
                out += ";\n";
                break;
            }
        }
        // A section still open at the end is closed, so the text never stops inside one.
        if (sectionOpen) out += "ENDSECTION " + section + "\n";
        return out;
    }
};

// Works for any a but 0, not just powers of two: 13 with 8 gives 16.
u64 alignUp(u64 v, u64 a) { return (v + a - 1) / a * a; }

// Unlike assert, this still aborts in a build with NDEBUG.
void check(bool ok) {
    if (!ok) std::abort();
}

// Members of one body: aligned, inside the size, in order (structure) or at 0 (union).
void checkBody(int first, u32 size, bool isUnion) {
    const DefcnState& d = gDefcn;
    u64 prevEnd = 0, maxTotal = 0;
    for (int m = first; m >= 0; m = d.DefcnTab[m].iNex) {
        const sym& e = d.DefcnTab[m];
        check(e.iMaxVarSiz >= 1 && e.iOff % e.iMaxVarSiz == 0);
        // The last element carries no padding: three elements of 9 bytes at a stride of 16 take 16
        // * 2 + 9 = 41.
        check(static_cast<u64>(e.iAlignSiz) * (e.iMax - 1) + e.iSiz == e.iTotalSiz);
        check(static_cast<u64>(e.iOff) + e.iTotalSiz <= size);
        if (isUnion) check(e.iOff == 0);
        else check(e.iOff >= prevEnd);
        prevEnd = static_cast<u64>(e.iOff) + e.iTotalSiz;
        maxTotal = std::max<u64>(maxTotal, e.iTotalSiz);
    }
    // The size has no tail padding: an 8-byte member followed by a 1-byte one must give 9, not 16.
    check(isUnion ? maxTotal == size : prevEnd == size);
}

void checkLayout() {
    const DefcnState& d = gDefcn;
    for (int i = 5; i <= d.iMaxSym; ++i) {
        const sym& e = d.DefcnTab[i];
        if (e.iTyp == kTypStruct || e.iTyp == kTypUnion) checkBody(e.iDef, e.iSiz, e.iTyp == kTypUnion);
    }
    u64 prevEnd = 0;
    for (int i = d.iFirSecVar; i >= 0; i = d.DefcnTab[i].iNex) {
        const sym& e = d.DefcnTab[i];
        check(e.iTyp == kTypVar);
        check(e.iOff % e.iMaxVarSiz == 0 && e.iOff >= prevEnd);
        // Stricter than the line above: a gap may be alignment padding only, so after an end at 13
        // an 8-aligned variable must be at 16.
        check(e.iOff == alignUp(prevEnd, e.iMaxVarSiz));
        prevEnd = static_cast<u64>(e.iOff) + e.iTotalSiz;
    }
    check(prevEnd == defcnSpaceBytes());
    check(d.maxImageOffSet <= prevEnd && d.maxRamSharedOffSet <= prevEnd);
    for (const s_retain_tab* t : {d.RetainTab(), d.CheckSumTab()}) {
        u32 last = 0;
        bool firstRange = true;
        // A null table is allowed and counts as empty; otherwise the first entry with bValidate
        // clear ends it.
        for (const s_retain_tab* r = t; r && r->bValidate; ++r) {
            check(r->dwFirstOffset < r->dwLastOffset && r->dwLastOffset <= prevEnd);
            // Ranges that merely touch fail too: 0 to 4 and 4 to 8 must be one range. The flag
            // lets the first range start at 0.
            check(firstRange || r->dwFirstOffset > last);
            last = r->dwLastOffset;
            firstRange = false;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    gDefcn.printRangeCounts = false;
    Gen g(data, size);
    const std::string text = g.run();
    const u32 r = defcnCompileText(text, true);
    if (r == 0) {
        checkLayout();
        // A copy is needed because the second compilation rewrites the table in gDefcn.
        const std::vector<sym> first(gDefcn.table);
        check(defcnCompileText(text, true) == 0);
        // The sizes are compared first, so memcmp stays inside both tables. It compares raw bytes,
        // so padding inside sym must match as well.
        check(first.size() == gDefcn.table.size() &&
              std::memcmp(first.data(), gDefcn.table.data(), first.size() * sizeof(sym)) == 0);
    } else if (r != kErrInsufficientRamSpace) {
        // Every error names its line, those the builders find after reading too.
        u32 line = 0;
        check(GetDefcnLastError(&line) == r && line != 0);
    }
    // Comes last, as the checks above read the tables and the last error.
    FreeDefcnInfo();
    return 0;
}
