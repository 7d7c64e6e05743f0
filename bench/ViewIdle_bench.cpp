// Idle-cycle render benchmarks on the demo mill at 1024 x 768: one
// DoSimulation per iteration (addresses read, nothing moved, one render)
// before the first cut, after the demo pocket, and after the pocket was run
// again 40 times slower (about 900 cut cycles in all); each against a bare
// draw with the simplest shader in the same run of the machine and the
// stock's compact surface as its stock file holds it, all in one buffer,
// with the same camera and the same back-face culling, each frame cleared
// and finished as an idle frame is and, like it, not read back (target: an
// idle cycle within 1.2 times its bare draw, however many cuts came before;
// the stock drawn in at most twice its file's triangles); the idle cycle
// whose frame is then read, against the bare draw read back the same way;
// and the frame drawn after each cut of a raster over the stock, against the
// same bare draw.
#include "KitGeomTypes.h"
#include "KitView.h"
#include "MWEngine.h"
#include "RenderScene.h"
#include "zgsim_machine.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr unsigned kWidth = 1024, kHeight = 768;
const std::string kDemo = ZGSIM_DEMO_MACHINE;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

zgsim::Script scriptOf(const std::string& text) {
    zgsim::Script s;
    zgsim::ScriptError e;
    if (!zgsim::parseScript(text, s, e)) throw std::runtime_error("script line " + std::to_string(e.line) + ": " + e.message);
    return s;
}

// The pocket again, every move spread over `factor` times its cycles.
std::string slowed(const std::string& text, int factor) {
    std::ostringstream out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        const std::size_t at = l.find(" in ");
        const std::size_t end = l.find(" cycle", at == std::string::npos ? 0 : at);
        if (l.rfind("move", 0) == 0 && at != std::string::npos && end != std::string::npos) {
            const int n = std::stoi(l.substr(at + 4, end - at - 4));
            out << l.substr(0, at) << " in " << n * factor << " cycles\n";
        } else {
            out << l << "\n";
        }
    }
    return out.str();
}

// The demo mill on an off-screen surface, as the simulation host runs it
// (shaded), with the scripts played.
struct DemoMill {
    explicit DemoMill(const std::vector<std::string>& scripts) {
        engine = std::make_unique<ZemoGph::MWEngine>(surface, false, 1, false);
        zgsim::loadMachine(*engine, kDemo, linesOf(readText(kDemo + "/colors.cfg")));
        std::vector<zgsim::Script> parsed;
        std::uint64_t bytes = std::max<std::uint64_t>(engine->MemoryManager->UsedImageBytes(), 256);
        for (const std::string& text : scripts) {
            parsed.push_back(scriptOf(text));
            bytes = std::max<std::uint64_t>(bytes, parsed.back().imageBytes);
        }
        engine->MemoryManager->LoadMemoryImage(std::vector<std::uint8_t>(bytes, 0));
        engine->DoSimulation();
        engine->ResetToDefaultView();
        engine->ViewFit();
        for (const zgsim::Script& s : parsed)
            zgsim::playScript(s, *engine->MemoryManager->ReadMemory, [&] {
                engine->DoSimulation();
                ++cycles;
            });
        engine->DoSimulation();  // the first idle frame brings the scene up to date
    }
    ~DemoMill() { engine->Dispose(); }
    // What a frame draws, or the machine with each stock as its one compact
    // surface (the honest bare draw), or the stocks alone.
    kitgeom::Mesh scene(ZemoKit::SceneStocks stocks = ZemoKit::SceneStocks::AsDrawn) const {
        kitgeom::Mesh m;
        ZemoKit::kitViewportSceneMesh(engine->Viewport, &m, stocks);
        return m;
    }
    // The reference of a bare draw: the stocks' compact surfaces (drawn with
    // their back faces culled, as a frame culls them) and then the machine,
    // in one buffer, through the frame's own camera.
    struct Reference {
        kitgeom::Mesh mesh;
        std::size_t culled = 0;
        std::array<float, 16> view{}, projection{};
        double drawMs(int frames, bool readBack = false) const {
            return zgrender::bareDrawMs(mesh, culled, view, projection, kWidth, kHeight, frames, readBack);
        }
    };
    Reference reference() const {
        Reference r;
        r.mesh = scene(ZemoKit::SceneStocks::OnlyStocksCompact);
        r.culled = r.mesh.triangles.size();
        r.mesh.append(scene(ZemoKit::SceneStocks::OnlyMachine));
        ZemoKit::kitDrawableSceneCamera(engine->Drawable, engine->Viewport, &r.view, &r.projection);
        return r;
    }
    void countStock(benchmark::State& state) const {
        const std::size_t stocks = scene(ZemoKit::SceneStocks::OnlyStocks).triangles.size();
        const std::size_t file = scene(ZemoKit::SceneStocks::OnlyStocksCompact).triangles.size();
        state.counters["stock_drawn"] = static_cast<double>(stocks);
        state.counters["stock_file"] = static_cast<double>(file);
        state.counters["drawn_per_file"] = file ? static_cast<double>(stocks) / static_cast<double>(file) : 0;
    }

    ZemoGph::OffscreenSurface surface{kWidth, kHeight};
    std::unique_ptr<ZemoGph::MWEngine> engine;
    std::uint64_t cycles = 0;
};

std::vector<std::string> scripts(int which) {
    const std::string pocket = readText(kDemo + "/pocket.zgs");
    if (which == 0) return {};
    if (which == 1) return {pocket};
    return {pocket, slowed(pocket, 40)};
}
const char* const kNames[] = {"uncut", "pocket", "pocket, then again 40 times slower"};

void BM_IdleCycle(benchmark::State& state) {
    DemoMill mill(scripts(static_cast<int>(state.range(0))));
    for (auto _ : state) mill.engine->DoSimulation();
    state.counters["triangles"] = static_cast<double>(mill.scene().triangles.size());
    mill.countStock(state);
    state.counters["cut_cycles"] = static_cast<double>(mill.cycles);
    state.counters["backend"] = ZemoKit::kitRenderBackend() == "egl" ? 1 : ZemoKit::kitRenderBackend() == "osmesa" ? 2 : 0;
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_IdleCycle)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BareDrawSameTriangles(benchmark::State& state) {
    DemoMill::Reference all;
    {
        DemoMill mill(scripts(static_cast<int>(state.range(0))));
        all = mill.reference();
    }
    for (auto _ : state) {
        const double ms = all.drawMs(20);
        if (ms < 0) {
            state.SkipWithError("no OpenGL");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
    state.counters["triangles"] = static_cast<double>(all.mesh.triangles.size());
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_BareDrawSameTriangles)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Processor time of the whole process (every rasteriser thread), ms.
double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Per-iteration figures: wall and processor time of the idle cycle and of
// one bare frame; the counters give the mean, the minimum and the median of
// each, and the ratio of the medians (the target: at most 1.2).
struct Paired {
    std::vector<double> idle, bare, idleCpu, bareCpu;
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
    static double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    void report(benchmark::State& state) const {
        auto mean = [](const std::vector<double>& v) {
            double s = 0;
            for (double x : v) s += x;
            return v.empty() ? 0 : s / static_cast<double>(v.size());
        };
        state.counters["idle_ms"] = mean(idle);
        state.counters["bare_ms"] = mean(bare);
        state.counters["idle_min"] = minimum(idle);
        state.counters["bare_min"] = minimum(bare);
        state.counters["idle_med"] = median(idle);
        state.counters["bare_med"] = median(bare);
        state.counters["idle_cpu"] = median(idleCpu);
        state.counters["bare_cpu"] = median(bareCpu);
        state.counters["ratio"] = median(bare) > 0 ? median(idle) / median(bare) : 0;
        state.counters["cpu_ratio"] = median(bareCpu) > 0 ? median(idleCpu) / median(bareCpu) : 0;
    }
};

// The two above interleaved, so a machine whose load changes during the run
// weighs on both alike: each iteration three idle cycles (each followed by
// a read of its frame with readFrames), then three bare frames of the same
// triangles (each read back with readFrames, else finished), each side timed
// per frame over its three (so the first frame after the other side, on
// cold caches, weighs alike on both). False without OpenGL.
constexpr int kPairedFrames = 3;
bool runPaired(benchmark::State& state, DemoMill& mill, const DemoMill::Reference& all, bool readFrames) {
    Paired p;
    for (auto _ : state) {
        const double cpu0 = processCpuMs();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPairedFrames; ++i) {
            mill.engine->DoSimulation();
            if (readFrames) benchmark::DoNotOptimize(mill.surface.lastFrame().data());
        }
        const double idle =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kPairedFrames;
        const double cpu1 = processCpuMs();
        const double bare = all.drawMs(kPairedFrames, readFrames);
        if (bare < 0) {
            state.SkipWithError("no OpenGL");
            return false;
        }
        p.idle.push_back(idle);
        p.bare.push_back(bare);
        p.idleCpu.push_back((cpu1 - cpu0) / kPairedFrames);
        p.bareCpu.push_back((processCpuMs() - cpu1) / kPairedFrames);
        state.SetIterationTime(idle / 1000.0);
    }
    p.report(state);
    return true;
}

void BM_IdleAgainstBareDrawInterleaved(benchmark::State& state) {
    DemoMill mill(scripts(static_cast<int>(state.range(0))));
    const DemoMill::Reference all = mill.reference();
    if (!runPaired(state, mill, all, false)) return;
    state.counters["triangles"] = static_cast<double>(all.mesh.triangles.size());
    mill.countStock(state);
    state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_IdleAgainstBareDrawInterleaved)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// What a consumer that looks at every frame pays: the idle cycle and then
// its pixels (the off-screen surface's last frame), against the bare draw
// with each frame read back as RGBA, interleaved as above.
void BM_IdleFrameReadAgainstBareDrawRead(benchmark::State& state) {
    DemoMill mill(scripts(1));
    const DemoMill::Reference all = mill.reference();
    if (runPaired(state, mill, all, true)) state.SetLabel(kNames[1]);
}
BENCHMARK(BM_IdleFrameReadAgainstBareDrawRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// After the pocket: one moving cycle that cuts (1 mm along a raster line at
// the pocket's depth, a new line every 80 mm), then one idle cycle that draws
// the changed stock. Time is the idle cycle alone, the first frame after each
// cut (against the same bare draw).
void BM_FrameAfterEachCut(benchmark::State& state) {
    DemoMill mill(scripts(1));
    std::vector<std::uint8_t>& image = *mill.engine->MemoryManager->ReadMemory;
    auto put = [&](std::size_t at, std::int32_t v) { std::memcpy(image.data() + at, &v, 4); };
    int step = 0;
    put(8, -21000);
    for (auto _ : state) {
        const int line = step / 80, along = step % 80;
        put(0, (line % 2 ? 40 - along : -40 + along) * 1000);
        put(4, -25000 + line * 500);
        ++step;
        state.PauseTiming();
        mill.engine->DoSimulation();  // the cut
        state.ResumeTiming();
        mill.engine->DoSimulation();  // the frame
    }
    u64 drawn = 0, uploaded = 0;
    ZemoKit::kitDrawableLastFrame(mill.engine->Drawable, &drawn, &uploaded);
    state.counters["triangles"] = static_cast<double>(drawn);
    state.counters["uploaded_last"] = static_cast<double>(uploaded);
}
BENCHMARK(BM_FrameAfterEachCut)->Unit(benchmark::kMillisecond)->Iterations(400);

}  // namespace

BENCHMARK_MAIN();
