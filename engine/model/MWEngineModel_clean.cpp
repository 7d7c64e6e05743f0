// MWEngineModel_clean.cpp - repair of a loaded solid before it is used: its
// faces oriented consistently and outward, small holes closed, no
// self-intersections, no noise (repeated or degenerate faces) and no tiny
// shells left.
//
// Who calls it: FinishMachineModel and FinishLibraryModel for a node with
// "CLEAN" (or with cleaning while loading switched on), FinishMachineModel
// for every stock model (CheckStockModel), and the stock STL loader for
// every stock it reads. Load time only, never per cycle.
// Steps, each of which can fail and then leaves the solid exactly as it was:
//   1. the solid's mesh is taken (a solid without faces fails) and its
//      faces of no area and repeated faces go (they cannot be oriented);
//   2. orientation is made consistent and outward (a piece that cannot be
//      oriented fails);
//   3. an open mesh has its gaps closed within the triangle-solid tolerance
//      (still open afterwards fails);
//   4. intersecting faces fail: the repair cannot join crossing shells;
//   5. noise goes: repeated and degenerate faces, then shells so small they
//      are tessellation debris; what is left must be a closed solid with
//      volume;
//   6. when anything changed, a new primitive of the same kind with the
//      repaired mesh and the old one's visual settings takes the old one's
//      place (the old one is destroyed and the handle names the new one).
// Never: return a half-repaired solid, leak the old or the new primitive.
#include "MWEngine.h"

#include "KitGeomBuild.h"
#include "KitGeomTypes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>

namespace ZemoGph {

using namespace ZemoKit;

namespace {

// A shell whose volume is below this share of the largest shell's, or whose
// extent is below the weld tolerance in every direction, is debris.
constexpr double kTinyShellShare = 1e-6;
// A face with less area than this has none.
constexpr double kNoArea = 1e-12;

// Connected pieces of a mesh (triangles sharing a vertex), as triangle lists.
std::vector<std::vector<std::size_t>> shellsOf(const kitgeom::Mesh& mesh) {
    std::vector<std::uint32_t> parent(mesh.vertices.size());
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](std::uint32_t v) {
        while (parent[v] != v) v = parent[v] = parent[parent[v]];
        return v;
    };
    for (const auto& t : mesh.triangles) {
        const std::uint32_t a = find(t[0]);
        parent[find(t[1])] = a;
        parent[find(t[2])] = a;
    }
    std::vector<std::vector<std::size_t>> shells;
    std::vector<std::int64_t> slot(mesh.vertices.size(), -1);
    for (std::size_t i = 0; i < mesh.triangles.size(); ++i) {
        const std::uint32_t r = find(mesh.triangles[i][0]);
        if (slot[r] < 0) {
            slot[r] = static_cast<std::int64_t>(shells.size());
            shells.emplace_back();
        }
        shells[static_cast<std::size_t>(slot[r])].push_back(i);
    }
    return shells;
}

kitgeom::Mesh subMesh(const kitgeom::Mesh& mesh, const std::vector<std::size_t>& triangles) {
    kitgeom::Mesh out;
    out.vertices = mesh.vertices;
    out.triangles.reserve(triangles.size());
    for (std::size_t t : triangles) out.triangles.push_back(mesh.triangles[t]);
    kitgeom::compactVertices(out);
    return out;
}

// Drops debris shells; true when any went.
bool removeTinyShells(kitgeom::Mesh& mesh) {
    const auto shells = shellsOf(mesh);
    if (shells.size() < 2) return false;
    std::vector<double> volumes;
    std::vector<bool> small;
    double largest = 0;
    for (const auto& s : shells) {
        const kitgeom::Mesh piece = subMesh(mesh, s);
        const double v = std::fabs(piece.volume());
        const kitgeom::Aabb b = piece.bounds();
        const bool flat = b.max.x - b.min.x < kitgeom::kWeldTolerance && b.max.y - b.min.y < kitgeom::kWeldTolerance &&
                          b.max.z - b.min.z < kitgeom::kWeldTolerance;
        volumes.push_back(v);
        small.push_back(flat);
        largest = std::max(largest, v);
    }
    std::vector<std::size_t> kept;
    bool removed = false;
    for (std::size_t i = 0; i < shells.size(); ++i) {
        if (small[i] || volumes[i] <= largest * kTinyShellShare) {
            removed = true;
            continue;
        }
        kept.insert(kept.end(), shells[i].begin(), shells[i].end());
    }
    if (!removed) return false;
    mesh = subMesh(mesh, kept);
    return true;
}

// A new primitive of the kind with the mesh's faces; null when the kit refuses.
LtPrim primitiveFromMesh(const kitgeom::Mesh& mesh, u32 kind) {
    LtPrim p = LiPrimitiveCreateTriangleSolid(kind);
    if (!p) return {};
    for (const auto& t : mesh.triangles) {
        const auto& a = mesh.vertices[t[0]];
        const auto& b = mesh.vertices[t[1]];
        const auto& c = mesh.vertices[t[2]];
        if (LiTriangleSolidAddFace(p, {a.x, a.y, a.z}, {b.x, b.y, b.z}, {c.x, c.y, c.z}) != kLtStatusSuccess) {
            MwPrimitiveDestroy(p);
            return {};
        }
    }
    if (LiTriangleSolidEnd(p) != kLtStatusSuccess) {
        MwPrimitiveDestroy(p);
        return {};
    }
    return p;
}

}  // namespace

bool MWEngine::CheckAndCleanSolid(LtPrim& solid) {
    // 1.
    kitgeom::Mesh mesh;
    if (kitPrimitiveMesh(solid, &mesh) != kLtStatusSuccess || mesh.empty() || !mesh.isValid()) return false;
    const bool closed = mesh.isClosed();
    const kitgeom::Mesh before = mesh;
    // Faces of no area and repeated faces cannot be oriented: they go first.
    kitgeom::removeNoise(mesh, kNoArea);
    if (mesh.empty()) return false;
    // 2.
    if (kitgeom::makeConsistent(mesh) != kitgeom::GeomStatus::Ok) return false;
    // 3.
    if (!closed && kitgeom::closeGaps(mesh, kitgeom::kTriangleSolidCloseTolerance) != kitgeom::GeomStatus::Ok)
        return false;
    if (!closed && kitgeom::makeConsistent(mesh) != kitgeom::GeomStatus::Ok) return false;
    // 4.
    if (kitgeom::countSelfIntersections(mesh) > 0) return false;
    // 5.
    kitgeom::removeNoise(mesh);
    removeTinyShells(mesh);
    if (mesh.empty() || !mesh.isClosed() || !mesh.isConsistent() || !(mesh.volume() > 0)) return false;
    // 6.
    const bool same = mesh.vertices.size() == before.vertices.size() &&
                      mesh.triangles.size() == before.triangles.size() &&
                      std::equal(mesh.triangles.begin(), mesh.triangles.end(), before.triangles.begin());
    if (same) return true;
    LtData kindValue;
    u32 kind = kLiSolidFixture;
    if (LiPrimitiveGetSolidProperty(solid, kLiPropSolidKind, &kindValue) == kLtStatusSuccess)
        kind = kindValue.value.nat;
    LtPrim repaired = primitiveFromMesh(mesh, kind);
    if (!repaired) return false;
    static constexpr u32 kVisual[] = {kLiPrimVisualTransparency, kLiPrimVisualEdges, kLiPrimVisualEdgeTolerance,
                                      kLiPrimVisualEdgeSmooth};
    for (u32 property : kVisual) {
        LtData v;
        if (LiPrimitiveGetVisualProperty(solid, property, &v) == kLtStatusSuccess)
            LiPrimitiveSetVisualProperty(repaired, property, v);
    }
    MwPrimitiveDestroy(solid);
    solid = repaired;
    return true;
}

void MWEngine::CheckStockModel(const MachineTree::MCHTreeNode& node) {
    kitgeom::MeshRepair read;
    kitPrimitiveLoadRepair(CreateModel, &read);
    kitgeom::Mesh mesh;
    kitPrimitiveMesh(CreateModel, &mesh);
    std::string repair;
    if (read.coarseWeld) repair = "its points were welded within 0.01 mm to close it";
    else if (read.openEdges > 0 && mesh.isClosed())
        repair = std::to_string(read.openEdges) + " edges were open; the gaps were closed";
    if (!mesh.empty() && (!mesh.isClosed() || !mesh.isConsistent())) {
        const kitgeom::EdgeReport before = kitgeom::edgeReport(mesh);
        if (CheckAndCleanSolid(CreateModel)) {
            kitPrimitiveMesh(CreateModel, &mesh);
            repair = std::to_string(before.boundaryEdges) + " open and " + std::to_string(before.nonManifoldEdges) +
                     " shared-by-more-than-two edges were repaired";
        }
    }
    auto fail = [&](const std::string& what) {
        MwPrimitiveDestroy(CreateModel);
        CreateModel = {};
        throw ModelError(node.CompleteName, what);
    };
    if (mesh.empty()) fail("the model has no faces");
    if (!mesh.isClosed()) {
        const kitgeom::EdgeReport r = kitgeom::edgeReport(mesh);
        fail("the mesh is not closed (" + std::to_string(r.boundaryEdges) + " edges of one face, " +
             std::to_string(r.nonManifoldEdges) + " of more than two) and no repair closes it");
    }
    if (!mesh.isConsistent()) fail("the faces are not consistently oriented and no repair makes them so");
    if (!(mesh.volume() > 0)) fail("the mesh holds no material (volume 0)");
    if (repair.empty()) return;
    const std::string line = "stock " + node.CompleteName + ": the mesh was repaired: " + repair;
    if (ModelLog) ModelLog(line);
    else std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace ZemoGph
