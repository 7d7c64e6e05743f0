// plcsim: a stand-in of the PLC runtime. It starts the library on a
// definition file as the PLC runtime does, binds every name of the PLC
// binding table by its decorated text, declares refreshed variables (slow
// inputs and outputs, whole arrays and slices, fast declarations) and
// retained variables of its own, runs the generated refresh chunks one at a
// time and checks every byte of area 0 and of the PLC image against a plain
// reference copier, saves the retained variables and checks their cells, and
// writes a checksummed variable through the writer its symbol information
// names. The variables it declares come from the definition file: every
// variable of area 0 of 1, 2, 4 or 8-byte elements that the library accepts
// as a whole for refresh; it names each variable it skipped and why (the
// declaration's code), and the checks a definition file gives nothing for.
//
// Usage: plcsim DEFINITION [--seed N] [--rounds N] [--interpreter]
// Prints a summary; exit code 0 when every name was bound and nothing
// differed, 1 on a mismatch, 2 on a start-up failure.
#include "Defcn.h"
#include "Gencode.h"
#include "Iotab.h"
#include "NxCli.h"
#include "Plc_rfsh.h"
#include "RegTable.h"
#include "Vars.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const nxcli::Program kProgram{
    "plcsim", "usage: plcsim DEFINITION [--seed N] [--rounds N] [--interpreter]\n",
    "A stand-in of the PLC runtime: starts the library on the definition file as\n"
    "the PLC runtime does, binds every name of the PLC binding table, declares\n"
    "refreshed and retained variables from what the definitions hold, runs the\n"
    "generated refresh chunks and checks every byte against a plain reference\n"
    "copier, and reports what it declared and what it skipped.\n"
    "  --seed N        seed of the random declarations (default 1)\n"
    "  --rounds N      declaration rounds (default 4)\n"
    "  --interpreter   run the refresh through the interpreter, not generated code\n"
    "Exit status: 0 when every name was bound and nothing differed, 1 on a\n"
    "mismatch or a failed start-up, 2 for a usage error.\n",
    nxcli::Library::kNxCom, com_vers};

struct Candidate {
    std::string name;
    u32 count;
};

using DeclareFn = uint32_t (*)(const char*, int32_t, char, int32_t);
using WriteValFn = uint32_t (*)(long, long, long, long, long, long);

u64 gMismatches = 0;

void mismatch(const char* what, u32 at) {
    if (gMismatches++ < 10) std::printf("mismatch: %s at byte %u\n", what, at);
}

void compare(const char* what, const u8* have, const std::vector<u8>& want) {
    for (u32 i = 0; i < want.size(); ++i)
        if (have[i] != want[i]) {
            mismatch(what, i);
            return;
        }
}

bool copies(u32 size) { return size == 1 || size == 2 || size == 4 || size == 8; }

// The variables of the definitions a refresh may copy: the top level of the
// definitions (no type, no member of a structure), in area 0, of 1, 2, 4 or 8-byte elements
// that are neither texts nor structures, each declared whole once in a
// declaration of its own that is then dropped. Those the library refuses are
// printed as skipped with the code. The first checksummed dword, if any, goes
// to *checksummed.
std::vector<Candidate> candidatesOf(std::string* checksummed) {
    std::vector<Candidate> out;
    u32 skipped = 0;
    // The members of every structure, union and inline body (each chain bounded
// by the table).
    int32_t entries = 0;
    while (GetSymIntoDefcnTab(entries) != nullptr && GetSymIntoDefcnTab(entries)->szNam[0] != 0) ++entries;
    std::vector<bool> member(static_cast<size_t>(entries), false);
    for (int32_t i = 0; i < entries; ++i) {
        // A type's iDef is its first member, a variable's its type or the
        // first member of its inline body.
        const int32_t first = GetSymIntoDefcnTab(i)->iDef;
        if (first < 0 || first >= entries || GetSymIntoDefcnTab(first)->iTyp != kTypVar) continue;
        for (int32_t j = first, n = 0; j >= 0 && j < entries && n < entries; j = GetSymIntoDefcnTab(j)->iNex, ++n)
            member[static_cast<size_t>(j)] = true;
    }
    for (int32_t i = 0; i < entries; ++i) {
        const sym* e = GetSymIntoDefcnTab(i);
        if (e->iTyp != kTypVar || member[static_cast<size_t>(i)] || e->iDuplicated) continue;  // a type, a member
        const std::string name(e->szNam, strnlen(e->szNam, sizeof e->szNam));
        s_reg r;
        ClearReg(&r);
        if (get_reg_by_name(name.c_str(), &r) != 0 || r.iSharedId != 0 || r.iBaseReg != 0) continue;
        if (!copies(r.iSiz) || (r.type & (kAttrString | kAttrStruct))) continue;
        const u32 count = r.iMax + 1;
        if (checksummed->empty() && (r.type & kAttrChksum) && r.iSiz == 4 && count == 1) *checksummed = name;
        _PlcStartRfshDeclaration(0, 0);
        const std::string whole = count == 1 ? name : name + "[0]";
        const u32 code = _PlcDeclareRfshList(whole.c_str(), static_cast<int32_t>(count), 'I', 0);
        _PlcFreeRfshDeclaration(0);
        if (code != 0) {
            std::printf("skipped: %s (%u elements): %u \"%s\"\n", name.c_str(), count, code, GetNxComErrorMsg(code));
            ++skipped;
            continue;
        }
        out.push_back({name, count});
    }
    std::printf("variables to refresh %zu, skipped %u\n", out.size(), skipped);
    return out;
}

// Runs the chunks of one direction one at a time against the reference.
u32 runDirection(u8 dir, std::mt19937& rng) {
    u8* area = gProc.prfsh_cram[0];
    u8* image = cram_image;
    const u32 areaBytes = gProc.PRam->MaxRamSharedOffSet, imageBytes = gProc.PRam->MaxImageOffSet;
    std::vector<u8> a(areaBytes), img(imageBytes);
    for (auto& x : a) x = static_cast<u8>(rng());
    for (auto& x : img) x = static_cast<u8>(rng());
    std::memcpy(area, a.data(), a.size());
    std::memcpy(image, img.data(), img.size());
    // The chunks: inputs close after a marked run, outputs open with one.
    const std::vector<Gencode::CodeRun> runs = plcRfshView().lastRuns;
    std::vector<std::vector<Gencode::CodeRun>> chunks(1);
    for (const auto& r : runs) {
        if (r.dir != dir) continue;
        if (dir == 'Q' && r.boundary) chunks.emplace_back();
        if (copies(r.size)) chunks.back().push_back(r);
        if (dir == 'I' && r.boundary) chunks.emplace_back();
    }
    if (dir == 'I') InitPlcRfshRegRead();
    else InitPlcRfshRegWrite();
    for (size_t k = 0; k <= chunks.size(); ++k) {
        if (dir == 'I') _PlcRfshRegRead();
        else _PlcRfshRegWrite();
        if (k < chunks.size())
            for (const auto& r : chunks[k])
                for (u32 b = 0; b < r.size * r.count; ++b) {
                    if (dir == 'I') img[r.offset + b] = a[r.offset + b];
                    else a[r.offset + b] = img[r.offset + b];
                }
        compare(dir == 'I' ? "area 0 after an input chunk" : "area 0 after an output chunk", area, a);
        compare(dir == 'I' ? "image after an input chunk" : "image after an output chunk", image, img);
    }
    return static_cast<u32>(chunks.size());
}

}  // namespace

// A whole decimal number of at most max.
bool number(const char* v, unsigned long max, u32* out) {
    unsigned long long n = 0;
    if (!nxcli::wholeNumber(v, 0, max, &n)) return false;
    *out = static_cast<u32>(n);
    return true;
}

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    const char* def = nullptr;
    u32 seed = 1, rounds = 4;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seed" || a == "--rounds") {
            if (i + 1 >= argc || !number(argv[i + 1], a == "--seed" ? 0xFFFFFFFFul : 10000, a == "--seed" ? &seed : &rounds))
                return nxcli::usageError(kProgram, "%s needs a number", a.c_str());
            ++i;
        } else if (a == "--interpreter") {
            Gencode::forceBackend(Gencode::Backend::kInterpreter);
        } else if (a.size() > 1 && a[0] == '-') {
            return nxcli::usageError(kProgram, "unknown option %s", a.c_str());
        } else if (def == nullptr) {
            def = argv[i];
        } else {
            return nxcli::usageError(kProgram, "one definition file only");
        }
    }
    if (def == nullptr) return nxcli::usageError(kProgram, "a definition file is needed");
    if (!NxProcessAttach()) return nxcli::failureText(kProgram, "the shared area cannot be mapped");
    int rc = 0;
    do {
        u32 e = init_board(def, 0);
        if (e == 0) e = _PlcInitCom(def, nullptr);
        if (e != 0 || cram_image == nullptr) {
            rc = nxcli::failure(kProgram, "start-up", e, e ? GetNxComErrorMsg(e) : "no PLC image");
            break;
        }
        // Bind every name of the table by its text.
        u32 count = 0;
        const PlcBinding* rows = plcBindingTable(&count);
        u32 bound = 0;
        for (u32 i = 0; i < count; ++i) {
            const std::string name = rows[i].name;
            const int len = static_cast<int>(name.size());
            void* p = _PlcGetComFunctionAddress(name.c_str(), len <= 8 ? 8 : len);
            if (p == nullptr) std::printf("not bound: %s\n", name.c_str());
            else ++bound;
        }
        std::printf("bound %u of %u\n", bound, count);
        if (bound != count) rc = 1;
        auto declare = reinterpret_cast<DeclareFn>(_PlcGetComFunctionAddress("__PlcDeclareRfshList@16", 23));
        if (declare == nullptr) {
            rc = 1;
            break;
        }

        std::string checksummed;
        const std::vector<Candidate> candidates = candidatesOf(&checksummed);
        std::mt19937 rng(seed);
        u32 inChunks = 0, outChunks = 0, declared = 0;
        bool retainSkipped = false;
        for (u32 round = 0; round < rounds && !candidates.empty(); ++round) {
            InputInRedirTab = static_cast<u16>(rng() % 8);
            OutputInRedirTab = static_cast<u16>(rng() % 8);
            _PlcStartRfshDeclaration(0, 0);
            for (int k = 0; k < 24; ++k) {
                const Candidate& c = candidates[rng() % candidates.size()];
                const char dir = rng() % 2 ? 'I' : 'Q';
                u32 r = 0;
                if (rng() % 4 == 0) {
                    r = _PlcSetRegRfsh((std::string(1, dir) + c.name).c_str(), 0);
                } else {
                    const u32 first = rng() % c.count;
                    const u32 n = 1 + rng() % (c.count - first);
                    const std::string sym = c.count == 1 ? c.name : c.name + "[" + std::to_string(first) + "]";
                    r = declare(sym.c_str(), static_cast<int32_t>(n), dir, 0);
                }
                if (r != 0) {
                    std::printf("declaration refused: %u\n", r);
                    ++gMismatches;
                }
                ++declared;
            }
            // Retained variables of the PLC's own, one of a size without a copy template.
            // Their cells come from "PLCRETAINAREA": without it, or without
            // room in it, the retain copy is not checked.
            InitPlcRetainHeap();
            struct alignas(8) Retained {
                u32 counters[3];
                double hours;
                u8 tag[3];
            } keep{};
            u32 retainCode = 0;
            for (u32& x : keep.counters) retainCode |= _PlcSetRetainRfsh(&x, 4, 0);
            retainCode |= _PlcSetRetainRfsh(&keep.hours, 8, 0);
            retainCode |= _PlcSetRetainRfsh(keep.tag, 3, 0);
            if (u32 s = _PlcStopRfshDeclaration(0)) {
                std::printf("slow stop failed: %u\n", s);
                ++gMismatches;
            }
            _PlcStartRfshDeclaration(0, 1);
            _PlcSetRegRfsh(("Q" + candidates[0].name).c_str(), 1);  // accepted and left alone without battery RAM
            u32 fastCounter = 0;
            retainCode |= _PlcSetRetainRfsh(&fastCounter, 4, 1);
            if (retainCode != 0 && !retainSkipped) {
                std::printf("no room for the PLC's retained variables in PLCRETAINAREA: the retain copy was not "
                            "checked\n");
                retainSkipped = true;
            }
            if (u32 s = _PlcStopRfshDeclaration(1)) {
                std::printf("fast stop failed: %u\n", s);
                ++gMismatches;
            }
            inChunks += runDirection('I', rng);
            outChunks += runDirection('Q', rng);
            // The retain copy saves every retained variable into its cell.
            for (u32& x : keep.counters) x = static_cast<u32>(rng());
            keep.hours = static_cast<double>(rng()) / 7.0;
            for (u8& t : keep.tag) t = static_cast<u8>(rng());
            fastCounter = static_cast<u32>(rng());
            _PlcRfshRetainAddress();
            InitPlcRetainHeap();
            Retained back{};
            for (u32& x : back.counters) _PlcSetRetainRfsh(&x, 4, 0);
            _PlcSetRetainRfsh(&back.hours, 8, 0);
            _PlcSetRetainRfsh(back.tag, 3, 0);
            u32 fastBack = 0;
            _PlcSetRetainRfsh(&fastBack, 4, 1);
            if (retainCode == 0 &&
                (std::memcmp(back.counters, keep.counters, sizeof keep.counters) != 0 || back.hours != keep.hours ||
                 std::memcmp(back.tag, keep.tag, 3) != 0 || fastBack != fastCounter))
                mismatch("retained variables after the retain copy", 0);
            _PlcFreeRfshDeclaration(0);
        }
        if (candidates.empty()) std::printf("no variable to refresh: the refresh checks were not run\n");
        // A checksummed variable through the writer its symbol names.
        s_info info{};
        if (checksummed.empty()) {
            std::printf("no checksummed dword: the checksum writer was not tried\n");
        } else if (_PlcGetSymInfo(("%" + checksummed).c_str(), &info, 0) == 0 && info.DirectWriteFunc != nullptr) {
            auto w = reinterpret_cast<WriteValFn>(
                _PlcGetComFunctionAddress(info.DirectWriteFunc, static_cast<int>(std::strlen(info.DirectWriteFunc))));
            u32 v = 0;
            if (w == nullptr || w(info.LPar1, info.LPar2, info.LPar3, 0, 0, 0x5A5A1234) != 0 ||
                (std::memcpy(&v, gProc.prfsh_cram[0] + info.LPar1, 4), v != 0x5A5A1234u))
                mismatch(("checksum writer of " + checksummed).c_str(), static_cast<u32>(info.LPar1));
        } else {
            mismatch(("symbol information of the checksummed " + checksummed).c_str(), 0);
        }
        std::free(info.DirectWriteFunc);
        std::free(info.DirectSetFunc);
        std::free(info.DirectResetFunc);
        std::printf("rounds %u declarations %u input chunks %u output chunks %u backend %s\n", rounds, declared,
                    inChunks, outChunks,
                    Gencode::defaultBackend() == Gencode::Backend::kNative ? "native" : "interpreter");
        std::printf("mismatches %llu\n", static_cast<unsigned long long>(gMismatches));
        if (gMismatches != 0) rc = 1;
    } while (false);
    exit_board();
    NxProcessDetach();
    return rc;
}
