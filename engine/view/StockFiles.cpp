// StockFiles.cpp - the engine's stock files and collision screenshots: stock
// file names, STL output and input of the stocks, ".mw" output and input,
// the collision image data, the image number written to the PLC, and the
// numbered JPEG (or, as the host asks, PNG) screenshots (in dated folders
// when asked).
//
// Who calls it: the host on operator request (stock files), at set-up
// (SetCollisionsData), the cycle after a render that found a new collision
// (SaveScreenShotToFile, WriteCollisionIndex).
// Locks: loading takes the view lock around releasing the old solid and
// installing the new one; saving, extracting and screenshots run without it.
// Never: leave a stock locked; keep a loaded solid that is not closed; leak a
// primitive on any path; stop on a file that cannot be opened.
#include "MWEngine.h"

#include "KitCut.h"
#include "KitGeomTypes.h"

#include <cctype>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

using Guard = std::lock_guard<ViewLock>;

// Sets the stock's Locked flag for one file operation.
class LockedFlag {
public:
    explicit LockedFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~LockedFlag() { flag_ = false; }
    LockedFlag(const LockedFlag&) = delete;
    LockedFlag& operator=(const LockedFlag&) = delete;

private:
    bool& flag_;
};

// The path rule of the platform layer ('\' becomes '/').
std::string hostPath(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

bool fileExists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(hostPath(name), ec);
}

std::string stockName(const std::string& fileName, const char* extension, int nr, int count) {
    if (fileName.empty()) return "stock" + std::to_string(nr) + extension;
    return MWEngine::PrepareStockFileName(fileName, nr, count);
}

std::optional<MWEngine::Date> gTestDate;

}  // namespace

std::string MWEngine::PrepareStockFileName(const std::string& name, int nr, int count) {
    if (nr == 1 && count == 1) return name;
    const std::size_t slash = name.find_last_of("\\/");
    const std::size_t elementStart = slash == std::string::npos ? 0 : slash + 1;
    const std::size_t dot = name.find_last_of('.');
    std::string base = name, extension;
    if (dot != std::string::npos && dot >= elementStart) {
        base = name.substr(0, dot);
        extension = name.substr(dot);
    }
    while (base.size() > elementStart &&
           (std::isdigit(static_cast<unsigned char>(base.back())) || base.back() == '_'))
        base.pop_back();
    return base + "_" + std::to_string(nr) + extension;
}

void MWEngine::OutputStocksAsSTL(bool binary, const std::string& fileName) {
    const int count = static_cast<int>(Stocks.size());
    int counter = 1;
    for (auto& stock : Stocks) {
        if (!stock || !stock->SessionSolid) continue;
        LtPrim primitive;
        {
            LockedFlag locked(stock->Locked);
            primitive = LiPrimitiveSolidExtract(stock->SessionSolid);
        }
        if (!primitive) continue;
        LtSession temp = LiSessionCreate(7);
        LtSessionPrim sp = LiSessionAddPrim(temp, primitive);
        LiSOSolidPrepareSinglePrecision(sp, binary ? 2 : 1);
        LiSOSolidStore(sp);
        LiSessionDestroy(temp);
        const std::string name = stockName(fileName, ".stl", counter, count);
        ++counter;
        if (LtFile file = MwFileOpen(name, kMwFileWrite)) {
            LiMWUSolidSaveToSTLFile(file, binary, primitive, "stock");
            MwFileClose(file);
        }
        MwPrimitiveDestroy(primitive);
    }
}

void MWEngine::LoadStocksFromSTL(bool binary, const std::string& fileName) {
    const int count = static_cast<int>(Stocks.size());
    int counter = 1;
    for (auto& stock : Stocks) {
        if (!stock || !stock->Assembly) continue;
        LockedFlag locked(stock->Locked);
        {
            Guard g(viewLock);
            stock->ReleaseToUpdate();
        }
        const std::string name = stockName(fileName, ".stl", counter, count);
        ++counter;
        if (!fileExists(name)) continue;
        LtFile file = MwFileOpen(name, kMwFileRead);
        if (!file) continue;
        LtPrim primitive = LiMWUSolidCreateFromSTLFile(file, binary, 2, 0, 0.01, 1.0);
        MwFileClose(file);
        if (!primitive) continue;
        if (!CheckAndCleanSolid(primitive)) {
            // Not usable as a stock: it is not kept.
            MwPrimitiveDestroy(primitive);
            continue;
        }
        Guard g(viewLock);
        LtSessionPrim sp = LiSessionAddPrim(Session, primitive);
        LiViSolidSetEnabled(sp, 1);
        LiViAssemblyAddSolid(stock->Assembly, sp);
        if (!stock->CreateFromSolid(Viewport, Session)) {
            // Not taken over: the loaded solid goes again.
            LiSessionRemovePrim(sp);
            MwPrimitiveDestroy(primitive);
            continue;
        }
        stock->UpdatePosition();
    }
}

void MWEngine::OutputStocksAsMW(const std::string& fileName) {
    const int count = static_cast<int>(Stocks.size());
    int counter = 1;
    for (auto& stock : Stocks) {
        const std::string name = stockName(fileName, ".mw", counter, count);
        ++counter;
        if (stock) stock->SaveToMWFile(name);
    }
}

void MWEngine::LoadStocksFromMW(const std::string& fileName) {
    const int count = static_cast<int>(Stocks.size());
    int counter = 1;
    for (auto& stock : Stocks) {
        const std::string name = stockName(fileName, ".mw", counter, count);
        ++counter;
        if (stock) stock->LoadFromMWFile(name, Session, viewLock);
    }
}

void MWEngine::SetCollisionsData(const std::string& path, int value, const std::string& addr, bool useSubFolders) {
    CollisionImagesPath = path;
    CollisionImageNumber = value;
    CollisionsUseDateSubFolders = useSubFolders;
    ScreenShotsEnabled = !path.empty();
    ScreenShotRequest = false;
    MemoryManager->SetAsWriteAddress();
    MemoryManager->GetAddressAndType(addr, CollisionIndex);
    MemoryManager->SetAsReadAddress();
    if (CollisionIndex.Enabled) CollisionIndex.ActVal = value;
}

void MWEngine::WriteCollisionIndex() {
    if (!CollisionIndex.Enabled) return;
    CollisionIndex.ActVal = CollisionImageNumber;
    MemoryManager->SetValue(CollisionIndex);
}

std::string MWEngine::DateFolderName(int day, int month, int year) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", day, month, year);
    return buf;
}

void MWEngine::SetScreenShotDateForTest(const Date* date) {
    if (date) gTestDate = *date;
    else gTestDate.reset();
}

ImageFileKind imageFileKind(ImageFormat format) {
    if (format == ImageFormat::Png) return {".png", kLiImageDriverPng};
    return {".jpg", kLiImageDriverJpeg};
}

void MWEngine::SaveScreenShotToFile() {
    const ImageFileKind kind = imageFileKind(ScreenShotFormat);
    std::string fileName;
    if (!CollisionsUseDateSubFolders) {
        ++CollisionImageNumber;
        fileName = CollisionImagesPath + std::to_string(CollisionImageNumber) + kind.extension;
    } else {
        Date d{};
        if (gTestDate) {
            d = *gTestDate;
        } else {
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            d = {local.tm_mday, local.tm_mon + 1, local.tm_year + 1900};
        }
        const std::string folder = CollisionImagesPath + DateFolderName(d.day, d.month, d.year);
        std::error_code ec;
        std::filesystem::create_directories(hostPath(folder), ec);
        ++CollisionImageNumber;
        fileName = folder + "\\" + std::to_string(CollisionImageNumber) + kind.extension;
    }
    LtImage image = LiImageCreateFromDrawable(Drawable);
    // Without a drawn frame there is no picture: no file is made for it.
    LtFile file = image ? MwFileOpen(fileName, kMwFileWrite) : LtFile{};
    if (file) MwImageWriteToFile(image, file, kind.driver);
    MwImageDestroy(image);
    MwFileClose(file);
}

}  // namespace ZemoGph
