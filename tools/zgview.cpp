// zgview - the view side's check of a renderer: an engine on an off-screen
// surface, one 60 x 40 x 30 stock box on the gradient with the axis cross, a
// JPEG screenshot and the box's stock written as STL, into the folder named.
//
// Usage: zgview FOLDER   (created when missing)
//        zgview -h | --help
// Writes FOLDER/shot1.jpg and FOLDER/stock1.stl, then prints the renderer used
// and the path of each file it wrote (a file that was not written is named on
// stderr instead).
// Exit codes: 0 both written; 1 a file was not written or the folder cannot
// be made; 2 usage (no folder, an unknown option, more than one folder).
// Never: write anything when the usage is wrong; print a path it did not write.
#include "NxCli.h"
#include "ZemoGphVersion.h"
#include "MWEngine.h"
#include "RenderScene.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

const nxcli::Program kProgram{
    "zgview", "usage: zgview FOLDER\n",
    "Renders one stock box on an 800 x 600 off-screen surface and writes FOLDER/shot1.jpg (the\n"
    "screenshot) and FOLDER/stock1.stl (the stock, binary STL); prints the renderer and the files\n"
    "written. FOLDER is created when missing.\n"
    "Exit status: 0 both written; 1 a file not written or a folder that cannot be made;\n"
    "2 usage.\n",
    nxcli::Library::kEngine, nullptr, ZemoGph::zemoGphVersionText};

bool written(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0 && !ec;
}

}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    using namespace ZemoKit;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.empty() || a[0] == '-') return nxcli::usageError(kProgram, "unknown option \"%s\"", a.c_str());
        if (!folder.empty()) return nxcli::usageError(kProgram, "one folder only");
        folder = a;
    }
    if (folder.empty()) return nxcli::usageError(kProgram, "the output folder is missing");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec)) {
        std::fprintf(stderr, "zgview: cannot create the folder %s\n", folder.c_str());
        return nxcli::kExitFailure;
    }
    const std::string shot = (fs::path(folder) / "shot1.jpg").string();
    const std::string stl = (fs::path(folder) / "stock1.stl").string();
    ZemoGph::OffscreenSurface surface(800, 600);
    int rc = 0;
    {
        ZemoGph::MWEngine engine(surface, false, 0, false);
        auto stock = std::make_shared<ZemoGph::Stock>(engine.viewLock);
        stock->Dx = 60;
        stock->Dy = 40;
        stock->Dz = 30;
        stock->SetAssembly(LiViAssemblyCreate(engine.Session));
        stock->Create(engine.Viewport, engine.Session);
        engine.Stocks.push_back(stock);
        engine.SetXYZAxesVisible(true);
        engine.ResetToDefaultView();
        engine.ViewFit();
        engine.Display();
        engine.SetCollisionsData((fs::path(folder) / "shot").string(), 0, "", false);
        engine.SaveScreenShotToFile();
        engine.OutputStocksAsSTL(true, stl);
        const zgrender::GlInfo gl = zgrender::glInfo();
        std::printf("renderer: %s %s\n", gl.backend.c_str(), gl.renderer.c_str());
        for (const auto& [what, path] : {std::pair{"screenshot", shot}, std::pair{"stock", stl}}) {
            if (written(path)) {
                std::printf("%s: %s\n", what, path.c_str());
            } else {
                std::fprintf(stderr, "zgview: %s: the %s was not written\n", path.c_str(), what);
                rc = 1;
            }
        }
        engine.Dispose();
    }
    return rc;
}
