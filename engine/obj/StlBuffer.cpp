// StlBuffer.cpp - the cache of model solids by name and its entries.
//
// Who calls it: model loading and the part-program places, at load time and
// when a place is filled; never in the per-cycle path.
#include "StlBuffer.h"

#include <algorithm>
#include <cctype>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

// True when the kit can open the file for reading (the kit's own path rules).
bool fileExists(std::string_view name) {
    LtFile f = MwFileOpen(name, kMwFileRead);
    if (!f) return false;
    MwFileClose(f);
    return true;
}

}  // namespace

StlBufferSolid::StlBufferSolid(LtPrim primitive, bool centre) : Solid(primitive) {
    if (centre) CommonFunctions::TranslateSolidCenterToZero(Solid);
}

StlBufferSolid::StlBufferSolid(std::string_view fileName, bool binary, bool centre) {
    LtFile f = MwFileOpen(fileName, kMwFileRead);
    if (!f) return;
    Solid = LiMWUSolidCreateFromSTLFile(f, binary, kLiSolidFixture, 0, 0.01, 1.0);
    MwFileClose(f);
    if (centre) CommonFunctions::TranslateSolidCenterToZero(Solid);
}

StlBufferSolid::~StlBufferSolid() { Dispose(); }

void StlBufferSolid::Dispose() {
    if (Solid) MwPrimitiveDestroy(Solid);
    Solid = {};
}

StlBuffer::~StlBuffer() { Clear(); }

std::string StlBuffer::upperName(std::string_view name) {
    std::string out(name);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool StlBuffer::listed(const std::string& upper) const {
    return std::find(FileNames.begin(), FileNames.end(), upper) != FileNames.end();
}

bool StlBuffer::Add(std::string_view name, LtPrim primitive) {
    std::string upper = upperName(name);
    if (listed(upper)) return false;
    auto solid = std::make_unique<StlBufferSolid>(primitive, false);
    FileNames.push_back(std::move(upper));
    Solids.push_back(std::move(solid));
    return true;
}

bool StlBuffer::Add(std::string_view stlFileName) {
    std::string upper = upperName(stlFileName);
    if (listed(upper) || !fileExists(stlFileName)) return false;
    auto solid = std::make_unique<StlBufferSolid>(stlFileName, true, false);
    FileNames.push_back(std::move(upper));
    Solids.push_back(std::move(solid));
    return true;
}

LtPrim StlBuffer::Get(std::string_view name) const {
    const std::string upper = upperName(name);
    for (std::size_t i = 0; i < FileNames.size() && i < Solids.size(); ++i)
        if (FileNames[i] == upper) return Solids[i] ? Solids[i]->Solid : LtPrim{};
    return {};
}

void StlBuffer::Clear() {
    for (auto& s : Solids)
        if (s) s->Dispose();
    Solids.clear();
    FileNames.clear();
}

}  // namespace ZemoGph
