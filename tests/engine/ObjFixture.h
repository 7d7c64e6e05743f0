// Test fixture of the simulated objects: a started kit with one session and
// viewport, the view lock, and helpers to make assemblies, dummy solids and
// model solids as the model loader does. TearDown checks that no record and
// no kit object is left.
#pragma once

#include "CommonFunctions.h"
#include "KitFixture.h"
#include "SessionPrimData.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

class ObjKit : public KitStarted {
protected:
    void SetUp() override {
        KitStarted::SetUp();
        session = ZemoKit::LiSessionCreate(1);
        viewport = ZemoKit::LiMWViewportCreate(session);
        ASSERT_TRUE(session);
        ASSERT_TRUE(viewport);
    }
    void TearDown() override {
        for (ZemoKit::LtSessionPrim sp : fixtureSolids) ZemoGph::SessionPrimData::destroyRecordOf(sp);
        EXPECT_EQ(ZemoGph::SessionPrimData::liveRecords(), 0u) << "records left";
        ZemoKit::LiMWViewportDestroy(viewport);
        ZemoKit::LiSessionDestroy(session);
        for (ZemoKit::LtPrim p : prims) ZemoKit::MwPrimitiveDestroy(p);
        for (ZemoKit::LtMaterial m : materials) ZemoKit::MwMaterialDestroy(m);
        KitStarted::TearDown();
    }

    ZemoKit::LtAssembly assembly(ZemoKit::LtAssembly parent = {}) {
        ZemoKit::LtAssembly a = ZemoKit::LiViAssemblyCreate(session);
        if (parent) ZemoKit::LiViAssemblySetParent(a, parent);
        return a;
    }
    // A fixture solid over the bounds, in the assembly, with a record when asked.
    ZemoKit::LtSessionPrim solid(ZemoKit::LtAssembly a, const ZemoKit::LtBounds& b, bool record = true,
                                 bool dummy = false) {
        ZemoKit::LtPrim p = ZemoKit::LiPrimitiveCreateBoxSolid(b, ZemoKit::kLiSolidFixture);
        prims.push_back(p);
        ZemoKit::LtSessionPrim sp = ZemoKit::LiSessionAddPrim(session, p);
        if (a) ZemoKit::LiViAssemblyAddSolid(a, sp);
        if (record) {
            fixtureSolids.push_back(sp);
            auto* r = new ZemoGph::SessionPrimData(sp);
            r->Dummy = dummy;
        }
        return sp;
    }
    // A model solid whose primitive the object under test takes over (not
    // listed for the fixture's own clean-up).
    ZemoKit::LtSessionPrim modelSolid(ZemoKit::LtAssembly a, const ZemoKit::LtBounds& b) {
        ZemoKit::LtPrim p = ZemoKit::LiPrimitiveCreateBoxSolid(b, ZemoKit::kLiSolidFixture);
        ZemoKit::LtSessionPrim sp = ZemoKit::LiSessionAddPrim(session, p);
        ZemoKit::LiViAssemblyAddSolid(a, sp);
        new ZemoGph::SessionPrimData(sp);
        return sp;
    }
    // Dummy geometry: a small passive box centred on c, with a dummy record.
    ZemoKit::LtSessionPrim dummy(ZemoKit::LtAssembly a, const ZemoGph::Point3& c) {
        return solid(a, {c[0] - 1, c[0] + 1, c[1] - 1, c[1] + 1, c[2] - 1, c[2] + 1}, true, true);
    }
    ZemoKit::LtMaterial material(float r, float g, float b) {
        ZemoKit::LtMaterial m = ZemoKit::MwMaterialCreate(ZemoKit::kMwMaterialPlain, 0);
        ZemoKit::MwMaterialSetColour(m, r, g, b);
        materials.push_back(m);
        return m;
    }
    static ZemoKit::LtMaterial visualMaterial(ZemoKit::LtSessionPrim sp) {
        ZemoKit::LtData d;
        ZemoKit::LiSessionPrimGetVisualProperty(sp, ZemoKit::kLiVisualMaterial, &d);
        return d.asObject<ZemoKit::LtMaterial>();
    }
    static ZemoKit::LtBounds bounds(ZemoKit::LtSessionPrim sp) {
        ZemoKit::LtBounds b{};
        ZemoGph::CommonFunctions::GetSessionSolidBounds(sp, b);
        return b;
    }
    static ZemoKit::LtPoint position(ZemoKit::LtSessionPrim sp) {
        ZemoKit::LtPoint p{};
        ZemoKit::LiViSolidGetPosition(sp, &p);
        return p;
    }
    static bool inAssembly(ZemoKit::LtAssembly a, ZemoKit::LtSessionPrim sp) {
        for (ZemoKit::LtSessionPrim s = ZemoKit::LiViAssemblyGetFirstSolid(a); s;
             s = ZemoKit::LiViSolidGetNextInAssembly(s))
            if (s == sp) return true;
        return false;
    }
    static u32 interaction(ZemoKit::LtSessionPrim sp, u32 kind) {
        u32 v = 99;
        ZemoKit::LiSessionPrimGetInteractType(sp, kind, &v);
        return v;
    }

    ZemoGph::ViewLock viewLock;
    ZemoKit::LtSession session;
    ZemoKit::LtViewport viewport;
    std::vector<ZemoKit::LtPrim> prims;
    std::vector<ZemoKit::LtMaterial> materials;
    std::vector<ZemoKit::LtSessionPrim> fixtureSolids;  // their records are freed at the end
};

inline void expectBounds(const ZemoKit::LtBounds& got, const ZemoKit::LtBounds& want, double tol = 1e-6) {
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], tol) << "bound " << i;
}
inline void expectPoint(const std::array<double, 3>& got, const std::array<double, 3>& want, double tol = 1e-6) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << "component " << i;
}
