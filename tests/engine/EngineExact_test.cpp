// The rapid-move check through the simulation cycle, as exact as a tool's
// clash: flat and ball tools of radius 0.5, 5 and 40 brought down onto the
// stock's top face in steps of 1 um, on a sample column of the stock's field
// and off it; the contact is reported within 5 um of the true first touch,
// and a plunge of 1 mm after it, one cycle per micrometre, is one lasting
// contact (one report), which ends when the tool is lifted off.
#include "SimFixture.h"

#include <cmath>
#include <cstdio>

using namespace ZemoKit;

namespace {

struct RapidRow {
    double radius;
    bool ball;
    double x, y;  // where the tool comes down
    const char* where;
    double reportedGap = NAN;  // tip above the face when first reported, mm
    int reports = 0;           // separate reports over the plunge
    bool endedOnLift = false;
};

class RapidExact : public SimEngine {
protected:
    static constexpr double kTop = 20;  // the stock's top face
    void put(double x, double y, double tip) {
        putD(image(), 0, mm(x));
        putD(image(), 4, mm(y));
        putD(image(), 8, mm(tip));
        engine->DoSimulation();
    }
};

}  // namespace

TEST_F(RapidExact, ContactWithinFiveMicrometresAndOneReportPerContact) {
    std::vector<RapidRow> rows;
    for (double radius : {0.5, 5.0, 40.0})
        for (bool ball : {false, true}) {
            // The stock's samples lie at 0.25 + k/2 mm (its faces half-way between).
            rows.push_back({radius, ball, 50.25, 40.25, "on a sample column"});
            rows.push_back({radius, ball, 50.0, 40.0, "half a cell off"});
            rows.push_back({radius, ball, 50.13, 40.37, "off the grid"});
        }
    for (RapidRow& r : rows) {
        SCOPED_TRACE(::testing::Message() << "radius " << r.radius << (r.ball ? ", ball, " : ", flat, ") << r.where);
        engine->Dispose();
        engine = makeEngine(*surface);
        std::vector<u8> img(64, 0);
        img[30] = 1;  // a rapid move
        putD(img, 0, mm(r.x));
        putD(img, 4, mm(r.y));
        putD(img, 8, mm(kTop + 1));
        loadMachine(*engine, writeCfg("rapid.cfg", rapidLines("PLC_SX=100,PLC_SY=80,PLC_SZ=20", r.radius, r.ball)),
                    {}, std::move(img));
        engine->DoSimulation();
        const LtSessionPrim stock = engine->Stocks.at(0)->SessionSolid;
        ASSERT_TRUE(stock);
        put(r.x, r.y, kTop + 0.02);
        ASSERT_FALSE(listed(stock, stock));
        // Down in steps of 1 um from 20 um above the face.
        for (int k = 1; k <= 40 && std::isnan(r.reportedGap); ++k) {
            const double tip = kTop + 0.02 - 0.001 * k;
            put(r.x, r.y, tip);
            if (listed(stock, stock)) r.reportedGap = tip - kTop;
        }
        ASSERT_FALSE(std::isnan(r.reportedGap)) << "no contact reported";
        EXPECT_LE(std::fabs(r.reportedGap), 0.005 + 1e-9);
        // The plunge goes on 1 mm at 1 um per cycle: still the one contact.
        r.reports = 1;
        bool was = true;
        const double from = kTop + r.reportedGap;
        for (int k = 1; k <= 1000; ++k) {
            put(r.x, r.y, from - 0.001 * k);
            const bool now = listed(stock, stock);
            if (now && !was) ++r.reports;
            was = now;
        }
        EXPECT_EQ(r.reports, 1);
        // Lifted off by 1 mm: the contact ends.
        put(r.x, r.y, kTop + 1);
        r.endedOnLift = !listed(stock, stock);
        EXPECT_TRUE(r.endedOnLift);
    }
    std::printf("\nRapid-move contact onto the top face (1 um steps)\n");
    std::printf("%-7s %-5s %-20s %14s %8s\n", "radius", "tool", "where", "reported at mm", "reports");
    for (const RapidRow& r : rows)
        std::printf("%-7.1f %-5s %-20s %+14.4f %8d\n", r.radius, r.ball ? "ball" : "flat", r.where, r.reportedGap,
                    r.reports);
}
