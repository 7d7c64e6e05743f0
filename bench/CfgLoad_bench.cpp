// Benchmarks of the machine configuration: loading a 10,000-line file
// (target under 20 ms), compared in the same run with the reference of only
// reading and decoding the same file into lines; FindNodeWithName over 5,000
// nodes (a "*" suffix pattern that matches the last node, and a miss),
// compared with the reference of a plain scan of the same complete names
// held in a flat vector.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "CfgText.h"
#include "MCHTree.h"

using MachineTree::MCHTree;

namespace {

// A machine-like file: groups of an axis chain with typical keys.
const std::string& machineFile(int lines) {
    // The path is kept for the whole process, so only the first call writes the file. Later calls
    // return the same path and ignore their line count, so every caller has to ask for the same
    // number.
    static std::string path;
    if (!path.empty()) return path;
    path = (std::filesystem::temp_directory_path() / ("zgcfg_bench_" + std::to_string(getpid()) + ".cfg")).string();
    std::ofstream out(path, std::ios::binary);
    // Two more leading spaces per entry put each line one level below the one before, and the
    // sixth line starts a new group at the left margin.
    const char* shapes[] = {
        "BASE%d,COL=Grey,COLLISION=1,OFSX=10.5",
        "  X%d,PLC_R=MW%d/PX/1000,VECTORX=1/0/0,VECTORZ=0/0/1,PCOL",
        "    Y%d,PLC_R=MW%d/PY/1000,COLLISION=2/3,SHOW",
        "      Z%d,PLC_R=MW%d/PZ/1000,ROTZ=90,OFSZ+=-12.25",
        "        T%d,TOOL,CYL=10/-50,CUT_COL=Red,COLLISION=4,TOLL=0.01",
    };
    char line[256];
    for (int i = 0; i < lines; ++i) {
        // Both numbers are passed for every shape; the BASE and T shapes use only the first, and
        // printf formatting ignores the surplus argument. For i = 6 the shape is 6 % 5 = 1, giving
        // "  X6,PLC_R=MW12/PX/1000" and so on.
        std::snprintf(line, sizeof line, shapes[i % 5], i, 2 * i);
        out << line << "\r\n";
    }
    return path;
}

void BM_LoadFromCfg10000(benchmark::State& state) {
    const std::string& path = machineFile(10000);
    for (auto _ : state) {
        // The tree is built and destroyed inside the loop, so the measured time includes freeing
        // its nodes as well as parsing.
        MCHTree tree(nullptr);
        tree.LoadFromCfg(path);
        benchmark::DoNotOptimize(tree.Root->Nodes.size());
    }
    state.SetLabel("target < 20 ms; reference: BM_ReadDecodeLines10000");
}
BENCHMARK(BM_LoadFromCfg10000)->Unit(benchmark::kMillisecond);

void BM_ReadDecodeLines10000(benchmark::State& state) {
    const std::string& path = machineFile(10000);
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        auto lines = ZemoGph::CfgText::decodeLines(all.str());
        benchmark::DoNotOptimize(lines.size());
    }
    state.SetLabel("reference: read + decode + split only");
}
BENCHMARK(BM_ReadDecodeLines10000)->Unit(benchmark::kMillisecond);

// Holds the tree and a flat list of the same nodes' complete names, from 1000 groups of five
// lines, so that both searches run over equal data.
struct FiveThousand {
    MCHTree tree{nullptr};
    std::vector<std::string> names;
    FiveThousand() {
        std::vector<std::string> lines;
        for (int i = 0; i < 1000; ++i) {
            lines.push_back("BASE" + std::to_string(i));
            lines.push_back("  X");
            lines.push_back("    Y");
            lines.push_back("      Z");
            lines.push_back("        SPINDLE" + std::to_string(i));
        }
        tree.LoadFromLines(lines);
        std::vector<const MachineTree::MCHTreeNode*> stack{tree.Root.get()};
        while (!stack.empty()) {
            auto* n = stack.back();
            stack.pop_back();
            if (n != tree.Root.get()) names.push_back(n->CompleteName);
            // Children are pushed in reverse so that the first child is popped first. The names
            // therefore come out parent before child and in sibling order, which leaves the last
            // group's spindle at the end of the list.
            for (auto it = n->Nodes.rbegin(); it != n->Nodes.rend(); ++it) stack.push_back(it->get());
        }
    }
};

FiveThousand& fiveThousand() {
    static FiveThousand f;
    return f;
}

void BM_FindNodeWithName5000(benchmark::State& state) {
    // The first call builds the tree; making it ahead of the loop keeps that cost out of the
    // timing.
    FiveThousand& f = fiveThousand();
    const char* pattern = state.range(0) == 0 ? "*_SPINDLE999" : "*_NOWHERE";
    for (auto _ : state) benchmark::DoNotOptimize(f.tree.FindNodeWithName(pattern));
    state.SetLabel(std::string(pattern) + "; reference: BM_FlatSuffixScan5000");
}
BENCHMARK(BM_FindNodeWithName5000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FlatSuffixScan5000(benchmark::State& state) {
    FiveThousand& f = fiveThousand();
    const std::string suffix = state.range(0) == 0 ? "_SPINDLE999" : "_NOWHERE";
    for (auto _ : state) {
        const std::string* hit = nullptr;
        // The size test comes first because the unsigned subtraction would wrap for a name shorter
        // than the suffix. The hit is the last name, so both arguments walk the full list.
        for (const std::string& n : f.names)
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
                hit = &n;
                break;
            }
        benchmark::DoNotOptimize(hit);
    }
    state.SetLabel("reference: suffix scan of a flat vector of complete names");
}
BENCHMARK(BM_FlatSuffixScan5000)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If a filter skipped both file benchmarks, this call first writes the file and then removes
    // it.
    std::filesystem::remove(machineFile(10000));
    return 0;
}
