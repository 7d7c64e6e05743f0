// zgview - the view side's test host: an engine on an off-screen surface,
// one box on the gradient, a JPEG screenshot and the box's stock written as
// STL.
//
// Usage: zgview [folder]  (default: the current folder). Writes
// <folder>/shot1.jpg and <folder>/stock1.stl and prints the renderer used.
// Exit codes: 0 done, 1 the screenshot was not written.
#include "NxCli.h"
#include "ZemoGphVersion.h"
#include "MWEngine.h"
#include "RenderScene.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {
const nxcli::Program kProgram{
    "zgview", "usage: zgview [FOLDER]\n",
    "The view's test host: an engine on an off-screen surface with one box on the\n"
    "gradient; writes FOLDER/shot1.jpg and FOLDER/stock1.stl (FOLDER defaults to\n"
    "the working folder) and prints the renderer used.\n"
    "Exit status: 0, 1 when the screenshot was not written, 2 for a usage error.\n",
    nxcli::Library::kEngine, nullptr, ZemoGph::zemoGphVersionText};
}  // namespace

int main(int argc, char** argv) {
    if (int rc = 0; nxcli::standardOption(kProgram, argc, argv, &rc)) return rc;
    if (argc > 2 || (argc == 2 && argv[1][0] == '-'))
        return nxcli::usageError(kProgram, "unexpected argument %s", argv[argc - 1]);
    using namespace ZemoKit;
    const std::string folder = argc > 1 ? argv[1] : ".";
    ZemoGph::OffscreenSurface surface(800, 600);
    int rc = 1;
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
        engine.SetCollisionsData(folder + "/shot", 0, "", false);
        engine.SaveScreenShotToFile();
        engine.OutputStocksAsSTL(true, folder + "/stock1.stl");
        const zgrender::GlInfo gl = zgrender::glInfo();
        std::printf("renderer: %s %s\n", gl.backend.c_str(), gl.renderer.c_str());
        std::printf("screenshot: %s/shot1.jpg\nstock: %s/stock1.stl\n", folder.c_str(), folder.c_str());
        std::error_code ec;
        rc = std::filesystem::file_size(folder + "/shot1.jpg", ec) > 0 && !ec ? 0 : 1;
    }
    return rc;
}
