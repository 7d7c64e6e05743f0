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
// Before it builds the machine, zgsim checks machine.cfg as zgcfg does
// (MachineCheck): warnings are printed and the run goes on, errors are printed
// and the machine is not built. A script address that nothing in the machine
// reads is warned. A run longer than about two seconds shows its progress on
// stderr (zgsim_progress.h).
// Writes OUT/stock.stl (OUT/stock_N.stl for several stocks), OUT/final.jpg,
// OUT/collisionN.jpg for each new collision (.png with --image png), and
// prints a report on stdout;
// each new collision is a line "cycle C: clash between "A" and "B", image N"
// naming the two nodes by complete name ("rapid-move collision of "A"" for a
// stock touched in a rapid move).
//
// Exit codes: 0 done; 1 usage; 2 no machine; 3 script error (an empty script
// too); 4 format error in the machine's files (an empty machine.cfg too); 5 an
// output could not be written.
// Never: run a cycle before the memory image is loaded; stop silently (every
// failure names its file and line); leave a kit object behind.
#include "NxCli.h"
#include "ZemoGphVersion.h"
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

enum Exit { kOk = 0, kUsage = 1, kNoMachine = 2, kScriptError = 3, kFormatError = 4, kOutputError = 5 };

struct Options {
    std::string machine, script, out, index, db;
    unsigned width = 800, height = 600;
    bool quiet = false;
    ViewPreset view = ViewPreset::Fit;
    double zoom = 1;
    ImageFormat image = ImageFormat::Jpeg;
};

const nxcli::Program kProgram{
    "zgsim",
    "usage: zgsim --machine DIR --script FILE --out DIR [--size WxH] [--index ADDR] [--db FILE]\n"
    "             [--view fit|stock|iso|front|top|side] [--zoom F] [--image png|jpg] [-q]\n",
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
    "  -q, --quiet    no progress line on stderr\n"
    "Exit status: 0 done; 1 usage; 2 no machine; 3 script error; 4 format error in\n"
    "the machine's files; 5 an output could not be written.\n",
    nxcli::Library::kEngine, nullptr, ZemoGph::zemoGphVersionText};

int usage(const char* why) {
    nxcli::usageMessage(kProgram, why);
    return kUsage;
}

bool parseSize(const std::string& t, unsigned& w, unsigned& h) {
    unsigned a = 0, b = 0;
    char x = 0, extra = 0;
    if (std::sscanf(t.c_str(), "%u%c%u%c", &a, &x, &b, &extra) != 3 || (x != 'x' && x != 'X')) return false;
    if (a < 16 || b < 16 || a > 8192 || b > 8192) return false;
    w = a;
    h = b;
    return true;
}

bool readText(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) out.push_back(l);
    }
    return out;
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

bool writeFinalImage(MWEngine& engine, const std::string& path, ImageFormat format) {
    engine.Display();
    ZemoKit::LtImage image = ZemoKit::LiImageCreateFromDrawable(engine.Drawable);
    if (!image) return false;
    bool ok = false;
    if (ZemoKit::LtFile f = ZemoKit::MwFileOpen(path, ZemoKit::kMwFileWrite)) {
        ok = ZemoKit::MwImageWriteToFile(image, f, imageFileKind(format).driver) == ZemoKit::kLtStatusSuccess;
        ZemoKit::MwFileClose(f);
    }
    ZemoKit::MwImageDestroy(image);
    std::error_code ec;
    return ok && fs::file_size(path, ec) > 0 && !ec;
}

// The machine configuration checked as zgcfg checks it; false (after printing
// them) when it has errors. `check` keeps what the machine reads.
bool checkMachine(const fs::path& cfg, const std::vector<std::string>& colourLines,
                  ZemoGph::MachineCheckResult& check) {
    MachineTree::MCHTree tree(nullptr);
    tree.LoadFromCfg(cfg.string());
    tree.ReplaceCopyFromCommand();
    ZemoGph::MachineCheckOptions options;
    options.colourLines = &colourLines;
    options.modelFolder = (cfg.parent_path() / "models").string();
    check = ZemoGph::checkMachineTree(tree, options);
    for (const ZemoGph::CfgIssue& issue : check.issues)
        std::fprintf(stderr, "zgsim: %s\n", ZemoGph::formatIssue(cfg.string(), issue).c_str());
    if (check.errors() == 0) return true;
    std::fprintf(stderr, "zgsim: %s: %d error%s: the machine is not built\n", cfg.string().c_str(), check.errors(),
                 check.errors() == 1 ? "" : "s");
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
    if (!readText(o.script, scriptText)) {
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
    std::string colours;
    if (fs::is_regular_file(machineDir / "colors.cfg", ec) && !readText(machineDir / "colors.cfg", colours)) {
        std::fprintf(stderr, "zgsim: %s: cannot read\n", (machineDir / "colors.cfg").string().c_str());
        return kFormatError;
    }
    const std::vector<std::string> colourLines = lines(colours);
    ZemoGph::MachineCheckResult check;
    try {
        if (!checkMachine(cfg, colourLines, check)) return kFormatError;
    } catch (const CfgError& e) {
        std::fprintf(stderr, "zgsim: %s: %s\n", cfg.string().c_str(), e.what());
        return kFormatError;
    }
    warnUnreadAddresses(o.script, script, check);
    ZemoMem::MemoryAddress indexAddress;
    if (!o.index.empty()) {
        std::string why;
        if (!ZemoMem::MemManager::ParseAddress(o.index, 0, false, true, indexAddress, &why)) {
            std::fprintf(stderr, "zgsim: bad --index address \"%s\": %s\n", o.index.c_str(), why.c_str());
            return kUsage;
        }
    }
    fs::create_directories(o.out, ec);
    if (!fs::is_directory(o.out, ec)) {
        std::fprintf(stderr, "zgsim: cannot create the output folder %s\n", o.out.c_str());
        return kOutputError;
    }

    // The part-program database: checked here, so a bad one is reported
    // with its line before any cycle runs; the engine loads it in the first.
    std::string dbFile = o.db;
    if (dbFile.empty() && fs::is_regular_file(machineDir / "tools.db", ec)) dbFile = (machineDir / "tools.db").string();
    ZemoTrv::TarvoDatabase database;
    if (!dbFile.empty()) {
        ZemoTrv::TarvoDatabaseError dbError;
        if (!ZemoTrv::loadTarvoDatabaseFile(dbFile, database, dbError)) {
            std::fprintf(stderr, "zgsim: %s\n", dbError.message.c_str());
            return kFormatError;
        }
    }

    OffscreenSurface surface(o.width, o.height);
    MWEngine engine(surface, false, 1, false);  // shaded: a cut stock has far too many edges to draw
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
    if (imageBytes > (64u << 20)) {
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
    // The first cycle builds the stocks and tools; the view is then set.
    cycle();
    // A stock whose model left it without material cannot be cut.
    for (const auto& s : engine.Stocks) {
        if (!s || !s->SessionSolid || stockVolume(*s) > 0) continue;
        std::string name = "?";
        for (const MCHTreeNode* n : zgsim::machineNodes(engine))
            if (n->Assembly == s->Assembly) name = n->CompleteName;
        std::fprintf(stderr, "zgsim: stock %s: no material after loading (the model is thinner than the stock's cell)\n",
                     name.c_str());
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
    if (!writeFinalImage(engine, finalShot, o.image)) {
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
    std::printf("cycles: %llu\n", static_cast<unsigned long long>(cycles));
    if (collisions.empty()) {
        std::printf("collisions: none\n");
    } else {
        std::printf("collisions: %zu, last image %s%d%s\n", collisions.size(), shots.c_str(), collisions.back().image,
                    imageExt);
        for (const Collision& c : collisions) {
            const std::vector<std::string> what = c.what.empty() ? std::vector<std::string>{"collision"} : c.what;
            for (const std::string& w : what)
                std::printf("  cycle %llu: %s, image %d\n", static_cast<unsigned long long>(c.cycle), w.c_str(), c.image);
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
    std::printf("screenshot: %s\n", finalShot.c_str());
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
