// Axis moves and solid poses set on one thread while another reads bounds
// and world meshes: the kit's mutex makes them race-free (run under
// ThreadSanitizer in the thread build).
#include "CommonFunctions.h"
#include "KitFixture.h"
#include "KitGeom.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace ZemoKit;

using KitThreads = KitStarted;

TEST_F(KitThreads, PosesOnOneThreadBoundsOnAnother) {
    LtSession s = LiSessionCreate(1);
    LtAssembly a = LiViAssemblyCreate(s);
    LtMachineAxis x = LiViLinearAxisCreate(a, {}, {1, 0, 0}, -1000, 1000, 0);
    LtPrim p = LiPrimitiveCreateBoxSolid({0, 10, 0, 10, 0, 10}, kLiSolidFixture);
    LtSessionPrim sp = LiSessionAddPrim(s, p);
    LiViAssemblyAddSolid(a, sp);
    LtPrim tool = LiPrimitiveCreateFlatEndTool(30, 3);
    LtSessionPrim tsp = LiSessionAddPrim(s, tool);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        MwThreadRegister();
        while (!stop.load()) {
            LtBounds b;
            ZemoGph::CommonFunctions::GetSessionSolidBounds(sp, b);
            // The box is 10 wide wherever the axis has put it.
            EXPECT_NEAR(b[1] - b[0], 10, 1e-9);
            LtBounds all{};
            LtData d = LtData::ofDoubles(all.data());
            LiSessionGetProperty(s, kLiPropBounds, &d);
            kitgeom::Mesh m;
            kitSessionPrimWorldMesh(tsp, &m);
            LiViSolidPairClash(sp, tsp);
            ++reads;
        }
        MwThreadUnregister();
    });
    for (int i = 0; i < 2000; ++i) {
        LiViMachineAxisMove(x, (i % 200) - 100, 0);
        LiViToolSetPosition(tsp, {static_cast<double>(i % 50), 0, 20});
        LiViToolSetAxis(tsp, {0, (i % 2) ? 0.1 : 0.0, 1});
        if (i % 500 == 0) LiViSolidSetFacetTolerance(tsp, 0.1 + (i % 1000) * 0.001);
    }
    while (reads.load() < 10) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(kitRegisteredThreads(), 0u);
    LiSessionDestroy(s);
    MwPrimitiveDestroy(p);
    MwPrimitiveDestroy(tool);
}
