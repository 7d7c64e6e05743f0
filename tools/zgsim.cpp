// zgsim - the simulation host: runs a machine on an off-screen surface as
// the managed host does (construct the engine, load colours, machine tree and
// model geometry, hand over a memory image, one DoSimulation per cycle,
// dispose), playing a script of PLC value changes.
//
// Usage: zgsim --machine DIR --script FILE --out DIR [--size WxH] [--index ADDR]
//              [--db FILE] [--view NAME] [--zoom F] [--image png|jpg] [-q]
//   DIR/machine.cfg      the machine configuration (required)
//   DIR/colors.cfg       colour lines, one a line (optional)
//   --db FILE            the tool, head and workpiece database of the
//                        part-program places (line format: TarvoDatabase.cpp);
//                        DIR/tools.db when not given and present
//   DIR/models/NAME.stl  the model of the node whose complete name (else
//                        name) is NAME, ASCII or binary (optional per node)
//   --index ADDR         the address that receives the collision image number
//   -q, --quiet          no progress line
//   -h, --help           the usage and the options on stdout (exit 0)
//   --view NAME          the camera of the pictures: fit (the whole machine,
//                        the default), stock (the stocks from above and in
//                        front), iso, front, top or side (the whole machine)
//   --zoom F             F times nearer than the fitted view (F > 0)
//   --image png|jpg      the pictures' file kind (jpg by default)
//   --stock-memory MIB   the most memory one stock's grid may take (its worst
//                        case); default NX_STOCK_MEMORY_MB from the
//                        environment, else 1024
// Before it builds the machine, zgsim checks the machine folder as zgcfg does
// (MachineCheck: machine.cfg, colors.cfg, the models, the tool database):
// warnings are printed and the run goes on, errors are printed and the
// machine is not built. A script address that nothing in the machine reads is
// warned. A stock is sampled at its cell (its TOLLERANCE, else 0.5 mm) and
// never at a coarser one: a stock whose grid would take more than the stock
// memory is refused with its size, cell and the memory it needs. A run longer
// than about two seconds shows its progress on stderr (zgsim_progress.h).
// First removes from OUT what an earlier run wrote there (final.*, stock.stl,
// stock_N.stl, collisionN.*), then writes OUT/stock.stl (OUT/stock_N.stl for
// several stocks), OUT/final.jpg, OUT/collisionN.jpg for each new collision
// (.png with --image png), and prints a report on stdout (with each stock's
// size, cell and memory);
// each new collision is a line "cycle C: clash between "A" and "B", image N"
// naming the two nodes by complete name ("rapid-move collision of "A"" for a
// stock touched in a rapid move).
//
// Exit codes: 0 done; 2 usage (NxCli.h, as every program of bin/); 3 script
// error (an empty script too); 4 format error in the machine's files (an empty
// machine.cfg too, a stock over the stock memory); 5 an output could not be
// written (a picture that could not be drawn too: no OpenGL); 6 no machine.
// Never: run a cycle before the memory image is loaded; stop silently (every
// failure names its file and line); leave a kit object behind.
#include "NxCli.h"
#include "ZemoGphVersion.h"
#include "CfgText.h"
#include "KitCut.h"
#include "KitGeomIo.h"
#include "KitStock.h"
#include "MWEngine.h"
#include "MachineCheck.h"
#include "TarvoDatabase.h"
#include "ViewPresets.h"
#include "zgsim_machine.h"
#include "zgsim_progress.h"
#include "zgsim_script.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace ZemoGph;
using MachineTree::MCHTreeNode;

namespace {

enum Exit {
    kOk = nxcli::kExitOk,
    kUsage = nxcli::kExitUsage,
    kScriptError = 3,
    kFormatError = 4,
    kOutputError = 5,
    kNoMachine = 6,
};

struct Options {
    std::string machine, script, out, index, db;
    unsigned width = 800, height = 600;
    bool quiet = false;
    ViewPreset view = ViewPreset::Fit;
    double zoom = 1;
    ImageFormat image = ImageFormat::Jpeg;
    std::uint64_t stockMemoryMiB = 0;  // 0: NX_STOCK_MEMORY_MB, else kDefaultStockMemoryMiB
};

// The stock memory when neither the option nor NX_STOCK_MEMORY_MB gives one.
constexpr std::uint64_t kDefaultStockMemoryMiB = 1024;
constexpr std::uint64_t kMaxStockMemoryMiB = std::uint64_t{1} << 22;  // 4 TiB

// A stock memory in MiB: a whole number from 1 to kMaxStockMemoryMiB.
bool parseMiB(const std::string& t, std::uint64_t& out) {
    if (t.empty() || t.size() > 8 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::uint64_t v = std::stoull(t);
    if (v < 1 || v > kMaxStockMemoryMiB) return false;
    out = v;
    return true;
}

const nxcli::Program kProgram{
    "zgsim",
    "usage: zgsim --machine DIR --script FILE --out DIR [--size WxH] [--index ADDR] [--db FILE]\n"
    "             [--view fit|stock|iso|front|top|side] [--zoom F] [--image png|jpg]\n"
    "             [--stock-memory MIB] [-q]\n",
    "The simulation host: loads a machine folder, plays a script of PLC value\n"
    "changes (\"move ADDR=V ... in N cycles\", \"wait N\"), one cycle each, and\n"
    "writes the stocks as STL, a final screenshot and one per collision into OUT.\n"
    "  --size WxH     the view's size (16 to 8192 each)\n"
    "  --index ADDR   the address that receives the collision image number\n"
    "  --db FILE      the tool database\n"
    "  --view NAME    the pictures' camera: fit (the whole machine, the default),\n"
    "                 stock (the stocks from above and in front), iso, front, top, side\n"
    "  --zoom F       F times nearer than the fitted view (0 < F <= 1000)\n"
    "  --image KIND   png or jpg (the default) pictures\n"
    "  --stock-memory MIB  the most memory one stock may take (default\n"
    "                 NX_STOCK_MEMORY_MB, else 1024); a larger stock is refused\n"
    "  -q, --quiet    no progress line on stderr\n"
    "Exit status: 0 done; 2 usage; 3 script error; 4 format error in the machine's\n"
    "files or a stock over the stock memory; 5 an output could not be written or\n"
    "a picture could not be drawn; 6 no machine (no DIR/machine.cfg).\n",
    nxcli::Library::kEngine, nullptr, ZemoGph::zemoGphVersionText};

int usage(const char* why) { return nxcli::usageMessage(kProgram, why); }

bool parseSize(const std::string& t, unsigned& w, unsigned& h) {
    unsigned a = 0, b = 0;
    char x = 0, extra = 0;
    if (std::sscanf(t.c_str(), "%u%c%u%c", &a, &x, &b, &extra) != 3 || (x != 'x' && x != 'X')) return false;
    if (a < 16 || b < 16 || a > 8192 || b > 8192) return false;
    w = a;
    h = b;
    return true;
}

double stockVolume(const Stock& s) {
    if (!s.SessionSolid) return 0;
    const auto body = ZemoKit::kitStockOf(s.SessionSolid);
    return body ? body->volume() : 0;
}

double totalStockVolume(const MWEngine& e) {
    double v = 0;
    for (const auto& s : e.Stocks)
        if (s) v += stockVolume(*s);
    return v;
}

enum class Picture { Written, NotDrawn, NotWritten };

Picture writeFinalImage(MWEngine& engine, const std::string& path, ImageFormat format) {
    engine.Display();
    ZemoKit::LtImage image = ZemoKit::LiImageCreateFromDrawable(engine.Drawable);
    if (!image) return Picture::NotDrawn;
    bool ok = false;
    if (ZemoKit::LtFile f = ZemoKit::MwFileOpen(path, ZemoKit::kMwFileWrite)) {
        ok = ZemoKit::MwImageWriteToFile(image, f, imageFileKind(format).driver) == ZemoKit::kLtStatusSuccess;
        ZemoKit::MwFileClose(f);
    }
    ZemoKit::MwImageDestroy(image);
    std::error_code ec;
    return ok && fs::file_size(path, ec) > 0 && !ec ? Picture::Written : Picture::NotWritten;
}

// Removes from the output folder the files a run writes (the pictures and the
// stock files), so that it shows one run; nothing else is touched.
bool clearOutputs(const fs::path& out) {
    auto digitsBetween = [](const std::string& name, std::string_view head, std::string_view tail) {
        if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        const std::string mid = name.substr(head.size(), name.size() - head.size() - tail.size());
        return mid.find_first_not_of("0123456789") == std::string::npos;
    };
    std::error_code ec;
    bool ok = true;
    for (fs::directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string name = it->path().filename().string();
        const bool ours = name == "final.jpg" || name == "final.png" || name == "stock.stl" ||
                          digitsBetween(name, "stock_", ".stl") || digitsBetween(name, "collision", ".jpg") ||
                          digitsBetween(name, "collision", ".png");
        if (!ours) continue;
        std::error_code rm;
        if (!fs::remove(it->path(), rm) || rm) {
            std::fprintf(stderr, "zgsim: %s: an earlier output cannot be removed\n", it->path().string().c_str());
            ok = false;
        }
    }
    return ok && !ec;
}

// The complete name of the node a stock belongs to.
std::string stockNode(const MWEngine& engine, const Stock& s) {
    for (const MCHTreeNode* n : zgsim::machineNodes(engine))
        if (n->Assembly == s.Assembly) return n->CompleteName;
    return "?";
}

std::string mib(std::uint64_t bytes) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    return b;
}

// The machine folder checked as zgcfg checks it; false (after printing the
// issues) when it has errors. `check` keeps what the machine reads and the
// colour lines.
bool checkMachine(const ZemoGph::MachineFolder& folder, ZemoGph::MachineFolderCheck& check) {
    check = ZemoGph::checkMachineFolder(folder);
    for (const ZemoGph::CfgIssue& issue : check.result.issues)
        std::fprintf(stderr, "zgsim: %s\n", ZemoGph::formatIssue(folder.cfgFile, issue).c_str());
    const int errors = check.result.errors();
    if (errors == 0) return true;
    std::fprintf(stderr, "zgsim: %s: %d error%s: the machine is not built\n", folder.cfgFile.c_str(), errors,
                 errors == 1 ? "" : "s");
    return false;
}

// A warning for every address the script moves that nothing in the machine
// reads (once per address).
void warnUnreadAddresses(const std::string& file, const zgsim::Script& script,
                         const ZemoGph::MachineCheckResult& check) {
    std::set<std::string> warned;
    for (const zgsim::ScriptStep& step : script.steps)
        for (const zgsim::ScriptTarget& t : step.targets)
            if (!check.readsAddress(t.address) && warned.insert(t.text).second)
                std::fprintf(stderr, "zgsim: %s:%d: warning: nothing in the machine reads %s\n", file.c_str(),
                             step.line, t.text.c_str());
}

// One new collision of a cycle, by node.
std::string collisionText(const std::vector<MCHTreeNode*>& nodes,
                          const std::pair<ZemoKit::LtSessionPrim, ZemoKit::LtSessionPrim>& c) {
    auto name = [&](ZemoKit::LtSessionPrim s) {
        const std::string n = zgsim::nodeOfSolid(nodes, s);
        return n.empty() ? std::string("(a solid of no node)") : "\"" + n + "\"";
    };
    if (c.first == c.second) return "rapid-move collision of " + name(c.first);
    return "clash between " + name(c.first) + " and " + name(c.second);
}

const char* axisKind(const MCHAxis& a) {
    if (a.Linear) return a.Vx != 0 ? "linear X" : a.Vy != 0 ? "linear Y" : "linear Z";
    return a.Vx != 0 ? "rotary X" : a.Vy != 0 ? "rotary Y" : "rotary Z";
}

int run(const Options& o) {
    const fs::path machineDir(o.machine);
    const fs::path cfg = machineDir / "machine.cfg";
    std::error_code ec;
    if (!fs::is_regular_file(cfg, ec)) {
        std::fprintf(stderr, "zgsim: no machine in %s (%s is missing)\n", o.machine.c_str(), cfg.string().c_str());
        return kNoMachine;
    }
    std::string scriptText;
    if (!CfgText::readFile(o.script, scriptText)) {
        std::fprintf(stderr, "zgsim: %s: cannot read the script\n", o.script.c_str());
        return kScriptError;
    }
    zgsim::Script script;
    zgsim::ScriptError serr;
    if (!zgsim::parseScript(scriptText, script, serr)) {
        std::fprintf(stderr, "zgsim: %s:%d: %s\n", o.script.c_str(), serr.line, serr.message.c_str());
        return kScriptError;
    }
    if (script.steps.empty()) {
        std::fprintf(stderr, "zgsim: %s: the script is empty (no move or wait statement)\n", o.script.c_str());
        return kScriptError;
    }
    // The outputs of an earlier run go first, whatever this run comes to.
    fs::create_directories(o.out, ec);
    if (!fs::is_directory(o.out, ec)) {
        std::fprintf(stderr, "zgsim: cannot create the output folder %s\n", o.out.c_str());
        return kOutputError;
    }
    if (!clearOutputs(o.out)) return kOutputError;

    std::string dbFile = o.db;
    if (dbFile.empty() && fs::is_regular_file(machineDir / "tools.db", ec)) dbFile = (machineDir / "tools.db").string();
    ZemoGph::MachineFolder folder;
    folder.cfgFile = cfg.string();
    if (fs::exists(machineDir / "colors.cfg", ec)) folder.colourFile = (machineDir / "colors.cfg").string();
    folder.modelFolder = (machineDir / "models").string();
    folder.databaseFile = dbFile;
    ZemoGph::MachineFolderCheck folderCheck;
    if (!checkMachine(folder, folderCheck)) return kFormatError;
    const ZemoGph::MachineCheckResult& check = folderCheck.result;
    const std::vector<std::string>& colourLines = folderCheck.colourLines;
    warnUnreadAddresses(o.script, script, check);
    ZemoMem::MemoryAddress indexAddress;
    if (!o.index.empty()) {
        std::string why;
        if (!ZemoMem::MemManager::ParseAddress(o.index, 0, false, true, indexAddress, &why)) {
            return nxcli::usageError(kProgram, "bad --index address \"%s\": %s", o.index.c_str(), why.c_str());
        }
    }

    // The part-program database, checked above; the engine loads it in the
    // first cycle.
    ZemoTrv::TarvoDatabase database;
    if (!dbFile.empty()) {
        ZemoTrv::TarvoDatabaseError dbError;
        if (!ZemoTrv::loadTarvoDatabaseFile(dbFile, database, dbError)) {
            std::fprintf(stderr, "zgsim: %s\n", dbError.message.c_str());
            return kFormatError;
        }
    }

    std::uint64_t stockMemoryMiB = o.stockMemoryMiB;
    if (stockMemoryMiB == 0) {
        stockMemoryMiB = kDefaultStockMemoryMiB;
        if (const char* env = std::getenv("NX_STOCK_MEMORY_MB"); env && *env && !parseMiB(env, stockMemoryMiB))
            return nxcli::usageError(kProgram, "NX_STOCK_MEMORY_MB=\"%s\" is not a whole number of MiB from 1 to %llu",
                                     env, static_cast<unsigned long long>(kMaxStockMemoryMiB));
    }

    OffscreenSurface surface(o.width, o.height);
    MWEngine engine(surface, false, 1, false);  // shaded: a cut stock has far too many edges to draw
    ZemoKit::kitSetStockMemoryCap(stockMemoryMiB << 20);
    int models = 0;
    try {
        models = zgsim::loadMachine(engine, machineDir, colourLines);
        engine.ModelLoaded = true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zgsim: %s: %s\n", cfg.string().c_str(), e.what());
        return kFormatError;
    }
    const std::string shots = (fs::path(o.out) / "collision").string();
    engine.SetCollisionsData(shots, 0, o.index, false);
    engine.ScreenShotFormat = o.image;
    const char* const imageExt = imageFileKind(o.image).extension;

    // The memory image: every address the machine or the script uses.
    std::uint64_t imageBytes = std::max<std::uint64_t>({engine.MemoryManager->UsedImageBytes(), script.imageBytes, 256});
    if (indexAddress.Enabled)
        imageBytes = std::max<std::uint64_t>(imageBytes, std::uint64_t{indexAddress.Address} + ZemoMem::memTypeBytes(indexAddress.Type));
    if (imageBytes > ZemoGph::kMemoryImageMaxBytes) {
        std::fprintf(stderr, "zgsim: the memory image would need %llu bytes (64 MiB at most)\n",
                     static_cast<unsigned long long>(imageBytes));
        return kScriptError;
    }
    engine.MemoryManager->LoadMemoryImage(std::vector<u8>(imageBytes, 0));
    if (!dbFile.empty()) {
        engine.RequestTarvoToolsDatabaseUpdate = dbFile;
        if (!database.operations.empty()) engine.RequestTarvoWorkpiecesDatabaseUpdates.push_back(dbFile);
        engine.TarvoEnabled = true;
    }
    std::vector<u8>& image = *engine.MemoryManager->ReadMemory;

    std::uint64_t cycles = 0;
    int lastShot = engine.GetCollisionIndex();
    struct Collision {
        std::uint64_t cycle;
        int image;
        std::vector<std::string> what;
    };
    std::vector<Collision> collisions;
    const std::vector<MCHTreeNode*> machine = zgsim::machineNodes(engine);
    zgsim::Progress progress(script.totalCycles + 1, o.quiet, stderr, isatty(fileno(stderr)) == 1);
    auto cycle = [&] {
        engine.DoSimulation();
        ++cycles;
        const bool shot = engine.GetCollisionIndex() != lastShot;
        if (shot || !engine.NewCollisions.empty()) {
            lastShot = engine.GetCollisionIndex();
            Collision c{cycles, lastShot, {}};
            for (const auto& pair : engine.NewCollisions) c.what.push_back(collisionText(machine, pair));
            collisions.push_back(std::move(c));
        }
        progress.cycle(cycles);
    };
    // What the engine says in the cycles (a stock it cannot cut) goes to
    // stderr as zgsim's own.
    engine.ModelLog = [](std::string_view line) {
        std::fprintf(stderr, "zgsim: %.*s\n", static_cast<int>(line.size()), line.data());
    };
    // The first cycle builds the stocks and tools; the view is then set.
    cycle();
    // Each stock at the cell it asks for, within the stock memory.
    std::vector<std::string> stockLines;
    for (const auto& s : engine.Stocks) {
        if (!s || !s->SessionSolid) continue;
        const ZemoKit::KitStockGrid g = ZemoKit::kitStockGrid(s->SessionSolid);
        if (!g.stock) continue;
        char size[160];
        std::snprintf(size, sizeof size, "%.3f x %.3f x %.3f mm, cell %.3f mm", g.sizeMm[0], g.sizeMm[1], g.sizeMm[2],
                      g.cellMm);
        if (g.status == kitstock::StockStatus::TooLarge) {
            // The engine has named the stock and its figures.
            std::fprintf(stderr, "zgsim: the machine is not simulated: a larger TOLLERANCE on the stock gives a coarser "
                                 "cell, --stock-memory or NX_STOCK_MEMORY_MB more memory\n");
            return kFormatError;
        }
        if (g.status != kitstock::StockStatus::Ok) {
            std::fprintf(stderr, "zgsim: stock %s: %s: %s\n", stockNode(engine, *s).c_str(), size,
                         kitstock::stockStatusText(g.status));
            return kFormatError;
        }
        stockLines.push_back("  " + stockNode(engine, *s) + ": " + size + ", grid at most " + mib(g.bytes) + " of " +
                             mib(g.capBytes) + " stock memory");
    }
    // A stock whose model left it without material cannot be cut.
    for (const auto& s : engine.Stocks) {
        if (!s || !s->SessionSolid || stockVolume(*s) > 0) continue;
        std::fprintf(stderr, "zgsim: stock %s: no material after loading (the model is thinner than the stock's cell)\n",
                     stockNode(engine, *s).c_str());
        return kFormatError;
    }
    if (!applyViewPreset(engine, o.view, o.zoom))
        std::fprintf(stderr, "zgsim: no stock to frame: the pictures show the whole machine\n");
    const double startVolume = totalStockVolume(engine);

    zgsim::playScript(script, image, cycle);
    progress.finish(cycles);
    const double endVolume = totalStockVolume(engine);

    int rc = kOk;
    const std::string finalShot = (fs::path(o.out) / (std::string("final") + imageExt)).string();
    const Picture final = writeFinalImage(engine, finalShot, o.image);
    if (final == Picture::NotDrawn) {
        std::fprintf(stderr, "zgsim: no picture could be drawn (no OpenGL renderer): %s and the collision pictures "
                             "are not written\n",
                     finalShot.c_str());
        rc = kOutputError;
    } else if (final == Picture::NotWritten) {
        std::fprintf(stderr, "zgsim: %s: the screenshot was not written\n", finalShot.c_str());
        rc = kOutputError;
    }
    const std::string stockName = (fs::path(o.out) / "stock.stl").string();
    int withSolid = 0;
    for (const auto& s : engine.Stocks)
        if (s && s->SessionSolid) ++withSolid;
    engine.OutputStocksAsSTL(true, stockName);

    // The report.
    const std::vector<MCHTreeNode*> nodes = zgsim::machineNodes(engine);
    std::printf("machine: %s: %zu nodes, %d models\n", o.machine.c_str(), nodes.size(), models);
    if (!dbFile.empty())
        std::printf("database: %s: %zu tools, %zu heads, %zu variables, %zu workpiece operations\n", dbFile.c_str(),
                    database.tools.size(), database.heads.size(), database.variables.size(),
                    database.operations.size());
    std::printf("id places: %zu\n", engine.IdObjects.size());
    for (const auto& id : engine.IdObjects)
        if (id && id->Node)
            std::printf("  %s: number %d, %zu tools\n", id->Node->CompleteName.c_str(),
                        id->memAddress.Enabled ? id->memAddress.ActVal : (id->FixToolNr > 0 ? id->FixToolNr : id->FixHolderNr),
                        id->Tools.size());
    std::printf("axes: %zu\n", engine.mchAxes.size());
    for (const auto& a : engine.mchAxes)
        if (a && a->IsFromVariable)
            std::printf("  %s by variable \"%s\", position %.3f\n", axisKind(*a), a->VariableName.c_str(), a->GetPos());
        else if (a)
            std::printf("  %s at byte %u, position %.3f\n", axisKind(*a), a->memAddress.Address, a->GetPos());
    std::printf("tools: %zu\n", engine.Tools.size());
    for (const auto& t : engine.Tools)
        if (t) std::printf("  radius %.3f length %.3f %s\n", t->Radius, t->Length, t->Visible ? "shown" : "hidden");
    std::printf("stocks: %zu\n", engine.Stocks.size());
    for (const std::string& line : stockLines) std::printf("%s\n", line.c_str());
    std::printf("cycles: %llu\n", static_cast<unsigned long long>(cycles));
    if (collisions.empty()) {
        std::printf("collisions: none\n");
    } else {
        auto drawn = [&](int n) {
            std::error_code e;
            return fs::is_regular_file(shots + std::to_string(n) + imageExt, e);
        };
        if (drawn(collisions.back().image))
            std::printf("collisions: %zu, last image %s%d%s\n", collisions.size(), shots.c_str(),
                        collisions.back().image, imageExt);
        else
            std::printf("collisions: %zu\n", collisions.size());
        for (const Collision& c : collisions) {
            const std::vector<std::string> what = c.what.empty() ? std::vector<std::string>{"collision"} : c.what;
            for (const std::string& w : what)
                std::printf("  cycle %llu: %s, image %d%s\n", static_cast<unsigned long long>(c.cycle), w.c_str(),
                            c.image, drawn(c.image) ? "" : " (no picture)");
        }
    }
    if (indexAddress.Enabled) {
        std::int32_t v = 0;
        zgsim::readImage(image, indexAddress, v);
        std::printf("collision index %s = %d\n", o.index.c_str(), v);
    }
    std::printf("stock volume: start %.3f mm3, end %.3f mm3, removed %.3f mm3\n", startVolume, endVolume,
                startVolume - endVolume);
    const int count = static_cast<int>(engine.Stocks.size());
    for (int nr = 1; nr <= withSolid; ++nr) {
        const std::string file = MWEngine::PrepareStockFileName(stockName, nr, count);
        kitgeom::Mesh mesh;
        if (kitgeom::readStlFile(file, kitgeom::StlFormat::Binary, 1e-6, mesh) != kitgeom::GeomStatus::Ok) {
            std::printf("stock file %s: not written\n", file.c_str());
            rc = kOutputError;
            continue;
        }
        std::printf("stock file %s: %zu triangles, volume %.3f mm3, %s\n", file.c_str(), mesh.triangles.size(),
                    mesh.volume(), mesh.isClosed() ? "closed" : "not closed");
    }
    if (final == Picture::Written) std::printf("screenshot: %s\n", finalShot.c_str());
    engine.Dispose();
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string size;
        if (a == "--machine") {
            if (!value(o.machine)) return usage("--machine needs a folder");
        } else if (a == "--script") {
            if (!value(o.script)) return usage("--script needs a file");
        } else if (a == "--out") {
            if (!value(o.out)) return usage("--out needs a folder");
        } else if (a == "--db") {
            if (!value(o.db)) return usage("--db needs a file");
        } else if (a == "--index") {
            if (!value(o.index)) return usage("--index needs an address");
        } else if (a == "--view") {
            std::string name;
            if (!value(name) || !parseViewPreset(name, o.view))
                return usage((std::string("--view is one of ") + kViewPresetNames).c_str());
        } else if (a == "--zoom") {
            std::string zoom;
            if (!value(zoom) || !parseViewZoom(zoom, o.zoom)) return usage("--zoom is a number above 0 (at most 1000)");
        } else if (a == "--image") {
            std::string kind;
            if (!value(kind) || (kind != "png" && kind != "jpg")) return usage("--image is png or jpg");
            o.image = kind == "png" ? ImageFormat::Png : ImageFormat::Jpeg;
        } else if (a == "--stock-memory") {
            std::string mibText;
            if (!value(mibText) || !parseMiB(mibText, o.stockMemoryMiB))
                return usage("--stock-memory is a whole number of MiB from 1 to 4194304");
        } else if (a == "--size") {
            if (!value(size) || !parseSize(size, o.width, o.height)) return usage("--size is WxH, 16 to 8192 each");
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "-h" || a == "--help") {
            nxcli::printHelp(kProgram);
            return kOk;
        } else {
            return usage(("unknown argument \"" + a + "\"").c_str());
        }
    }
    if (o.machine.empty() || o.script.empty() || o.out.empty()) return usage("--machine, --script and --out are required");
    try {
        return run(o);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zgsim: %s\n", e.what());
        return kFormatError;
    }
}
