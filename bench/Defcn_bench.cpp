// Benchmarks of the definition database: compiling a 200,000-byte definition
// text (about 25,000 entries) against gcc -fsyntax-only on the equivalent C
// header, timed in the same run; an absolute and a relative name lookup.
// Targets: compile under 20 ms, lookup under 1 microsecond.
#include "Defcn.h"
#include "Win32.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Writes n in base 26 with the lowest digit first: 0 gives "a", 25 gives "z", 26 gives "ab". The
// order is unusual but distinct numbers still give distinct names. The do-while lets 0 produce one
// letter instead of an empty name.
std::string letters(u32 n) {
    std::string s;
    do {
        s += static_cast<char>('a' + n % 26);
        n /= 26;
    } while (n);
    return s;
}

// The same declarations in two languages, built side by side: defcn goes to the definition
// compiler, header to gcc. A change to one text needs the matching change in the other, or the two
// timings no longer cover the same work.
struct Texts {
    std::string defcn, header;
    u32 entries = 0;
    std::string someVar;
};

// Structures of 20 members and variables of them and of base types, until the
// text nears 200,000 bytes.
const Texts& texts() {
    // Built once, on the first call, and shared by reference afterwards. The benchmarks fetch it
    // before their timed loops, so building the text is not measured.
    static Texts t = [] {
        Texts x;
        // kBase and kC are parallel: one index must pick the same type in both languages, since
        // the loops below use it for both texts.
        static const char* kBase[] = {"byte", "word", "dword", "double"};
        static const char* kC[] = {"unsigned char", "unsigned short", "unsigned int", "double"};
        x.header = "/* declarations of the benchmark */\n";
        u32 structs = 0, vars = 0;
        // The size is tested once per round, and a round adds at most one structure and one
        // variable, a few hundred bytes, so the text ends just above 195,000 and stays under
        // 200,000.
        while (x.defcn.size() < 195000) {
            if (structs < 1000 && vars % 3 == 0) {
                // The prefix keeps generated names from being C keywords: letters(367) is "do",
                // which gcc would reject as a type name, while "Tdo" is fine. The "vx" of the
                // variables does the same and keeps them apart from the types.
                std::string name = "T" + letters(structs++);
                x.defcn += "typedef struct {";
                x.header += "typedef struct {";
                for (u32 m = 0; m < 20; ++m) {
                    x.defcn += std::string(kBase[m % 4]) + " " + static_cast<char>('a' + m) + ";";
                    x.header += std::string(kC[m % 4]) + " " + static_cast<char>('a' + m) + ";";
                }
                x.defcn += "} " + name + ";\n";
                x.header += "} " + name + ";\n";
                // Twenty members and the type name itself.
                x.entries += 21;
            }
            const std::string v = "vx" + letters(vars++);
            // vars was already incremented for this variable, so every third one is of a structure
            // type. The remainder stays below structs, so the type named here is declared earlier
            // in the text: with vars 6 and structs 2 it is 0, "Ta".
            if (vars % 3 == 0 && structs > 0) {
                const std::string ty = "T" + letters(vars % structs);
                x.defcn += ty + " " + v + ";\n";
                x.header += ty + " " + v + ";\n";
            } else {
                x.defcn += std::string(kBase[vars % 4]) + " " + v + ";\n";
                x.header += std::string(kC[vars % 4]) + " " + v + ";\n";
            }
            ++x.entries;
            if (vars == 9000) x.someVar = v;
        }
        return x;
    }();
    return t;
}

void BM_CompileDefinition(benchmark::State& state) {
    const Texts& t = texts();
    gDefcn.printRangeCounts = false;
    for (auto _ : state) {
        if (defcnCompileText(t.defcn, false) != 0) state.SkipWithError("compile failed");
    }
    state.counters["bytes"] = static_cast<double>(t.defcn.size());
    // iMaxSym is the highest index in use, hence the + 1. It has to be read before FreeDefcnInfo.
    state.counters["entries"] = static_cast<double>(gDefcn.iMaxSym + 1);
    FreeDefcnInfo();
}
BENCHMARK(BM_CompileDefinition)->Unit(benchmark::kMillisecond);

// The reference: gcc -fsyntax-only on the same declarations as a C header,
// process start included; the counter gives our compile time against it.
void BM_GccSyntaxOnlyReference(benchmark::State& state) {
    const Texts& t = texts();
    // The process id keeps two benchmark processes running at once from overwriting or removing
    // each other's header.
    const std::string path = "/tmp/defcn_bench_" + std::to_string(::getpid()) + ".h";
    {
        // The inner scope closes the stream, which flushes it; otherwise gcc could read a
        // truncated header.
        std::ofstream out(path);
        out << t.header;
    }
    double gccMs = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        Win::Process p;
        // "-x c" makes gcc treat the .h path as an ordinary C source rather than as a header to
        // precompile.
        if (Win::spawnProcess("/usr/bin/gcc", {"gcc", "-fsyntax-only", "-x", "c", path}, &p) != 0) {
            state.SkipWithError("gcc not started");
            // SkipWithError does not leave a range-for loop by itself; without the break the code
            // below would wait on a process that was never started.
            break;
        }
        int code = -1;
        Win::waitProcess(p, 60000, &code);
        gccMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
        if (code != 0) state.SkipWithError("gcc refused the header");
    }
    std::remove(path.c_str());
    // Our compile of the same text, timed here too so the ratio is of one run.
    gDefcn.printRangeCounts = false;
    const auto t0 = std::chrono::steady_clock::now();
    // Averaged over ten compiles to steady the figure.
    const int ours = 10;
    for (int k = 0; k < ours; ++k) defcnCompileText(t.defcn, false);
    const double oursMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / ours;
    FreeDefcnInfo();
    // With no finished gcc run there is no average, and the division would be by zero. As an
    // example of the ratio, 100 ms for gcc against 10 ms here gives 10; above 1 means the
    // definition compiler is quicker.
    if (runs) {
        state.counters["gcc_ms"] = gccMs / runs;
        state.counters["defcn_ms"] = oursMs;
        state.counters["gcc_over_defcn"] = (gccMs / runs) / oursMs;
    }
}
// Five iterations are fixed so that the library does not choose its own number of gcc starts.
BENCHMARK(BM_GccSyntaxOnlyReference)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LookupAbsolute(benchmark::State& state) {
    const Texts& t = texts();
    gDefcn.printRangeCounts = false;
    defcnCompileText(t.defcn, false);
    const std::string path = t.someVar;
    u16 type, attr;
    long off = 0, siz;
    u32 max;
    int base;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetOffset(path.c_str(), &type, &off, &siz, &max, &attr, &base));
    }
    FreeDefcnInfo();
}
BENCHMARK(BM_LookupAbsolute)->Unit(benchmark::kNanosecond);

void BM_LookupMember(benchmark::State& state) {
    gDefcn.printRangeCounts = false;
    defcnCompileText("typedef struct { word w; dword d[3]; } S;\nS s[4];\nbyte z;\n", false);
    u16 type, attr;
    long off = 0, siz;
    u32 max;
    int base;
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetOffset("s[2].d[1]", &type, &off, &siz, &max, &attr, &base));
        benchmark::DoNotOptimize(GetOffset("d1", &type, &off, &siz, &max, &attr, &base));
    }
    // Each iteration makes two lookups, so the items rate counts single lookups, while the time
    // shown per iteration covers the pair.
    state.SetItemsProcessed(state.iterations() * 2);
    FreeDefcnInfo();
}
BENCHMARK(BM_LookupMember)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
