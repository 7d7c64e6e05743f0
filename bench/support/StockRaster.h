// The stock benchmarks' common work: a 200 x 200 x 50 mm stock at the
// default cell, a radius-5 flat tool, and a raster of 10 mm moves over the
// stock, 3 mm deeper after every pass, each into fresh material.
//
// Callers: KitStock_bench and KitSplit_bench.
#pragma once

#include "KitStock.h"

namespace stockbench {

inline kitgeom::Transform at(double x, double y, double z) { return kitgeom::Transform::translationOf({x, y, z}); }

inline kitstock::Stock bigStock() {
    kitstock::Stock s;
    kitstock::Stock::makeBox(kitgeom::Aabb::of({0, 0, 0}, {200, 200, 50}), {}, s);
    return s;
}

inline const kitstock::CutTool& tool5() {
    static const kitstock::CutTool t = *kitstock::CutTool::fromShape({kitgeom::ToolKind::FlatEnd, 40, 5, 0});
    return t;
}

struct Raster {
    double x = 10, y = 10, z = 47;
    kitstock::CutResult cut(kitstock::Stock& s) {
        if (x + 10 > 190) {
            x = 10;
            y += 12;
            if (y > 190) {
                y = 10;
                z -= 3;
            }
        }
        const auto r = s.cutLinear(tool5(), at(x, y, z), at(x + 10, y, z), 1);
        x += 10;
        return r;
    }
};

}  // namespace stockbench
