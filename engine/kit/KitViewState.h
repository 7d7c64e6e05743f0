// KitViewState.h - the kit's drawing-side records shared by its two halves:
// the view geometry (KitView.cpp: shaders, views and cameras, viewports,
// line objects, picking) and the drawables and images that render and save
// frames (engine/view, KitDrawable.cpp).
//
// Who uses it: those two files only, under the kit mutex.
// Never: hand out a record across calls (records refer to each other by
// handle); follow a stale handle.
#pragma once

#include "KitState.h"
#include "KitView.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

namespace ZemoKit::kitview {

using kitgeom::Vec3;

// A small registry of the drawing side (the core registries are by kind).
template <class T, class H>
class SideRegistry {
public:
    H add(std::unique_ptr<T> obj) {
        u32 index;
        if (!free_.empty()) {
            index = free_.back();
            free_.pop_back();
        } else {
            index = static_cast<u32>(slots_.size());
            slots_.push_back({});
        }
        slots_[index].obj = std::move(obj);
        ++live_;
        return H{index, slots_[index].generation};
    }
    T* get(H h) const {
        if (h.generation == 0 || h.index >= slots_.size()) return nullptr;
        return slots_[h.index].generation == h.generation ? slots_[h.index].obj.get() : nullptr;
    }
    bool erase(H h) {
        if (!get(h)) return false;
        auto& s = slots_[h.index];
        s.obj.reset();
        if (++s.generation == 0) s.generation = 1;
        free_.push_back(h.index);
        --live_;
        return true;
    }
    u32 live() const { return live_; }

private:
    struct Slot {
        std::unique_ptr<T> obj;
        u32 generation = 1;
    };
    std::vector<Slot> slots_;
    std::vector<u32> free_;
    u32 live_ = 0;
};

struct ShaderObj {
    std::string name;
    std::array<float, 3> top{1, 1, 1};
    std::array<float, 3> bottom{1, 1, 1};
};

struct ViewObj {
    LtVector from{0, 0, 1000};
    LtVector to{0, 0, 0};
    LtVector up{0, 1, 0};
    u32 projection = kMwProjectionPerspective;
    double angleOrSize = 30;
    u32 width = 640, height = 480;
};

struct LineStyleObj {
    std::array<float, 3> colour{0, 0, 0};
    i32 width = 1;
};

struct RefListObj {
    std::vector<LtPrim> prims;
};

struct PickedListObj {
    struct Item {
        LtEntity entity;
        double distance = 0;
    };
    std::vector<Item> items;
};

struct PickObj {
    bool found = false;
    u32 type = 0;
    LtPoint vertex{};
};

// A line object: a polycurve (points, one style per segment) or a group of
// line objects (members).
struct LineObj {
    bool group = false;
    bool ended = false;
    std::vector<Vec3> points;         // polycurve: the vertices of the curve
    std::vector<LtLineStyle> styles;  // one per segment
    std::vector<LtPrim> members;      // group
};

// The view geometry's records (drawables and images are kept by the drawing
// half itself).
struct ViewState {
    SideRegistry<ShaderObj, LtShader> shaders;
    SideRegistry<ViewObj, LtView> views;
    SideRegistry<LineStyleObj, LtLineStyle> lineStyles;
    SideRegistry<RefListObj, LtPrimRefList> refLists;
    SideRegistry<PickedListObj, LtPickedEntityList> pickLists;
    SideRegistry<PickObj, LtPick> picks;
    std::map<std::pair<u32, u32>, LtView> viewportViews;
    std::map<std::pair<u32, u32>, LineObj> lines;  // by primitive handle
    u32 lastWidth = 640, lastHeight = 480;
};

ViewState& vs();

template <class H>
std::pair<u32, u32> keyOf(H h) {
    return {h.index, h.generation};
}

// Line objects whose primitive the core has destroyed are dropped here.
void purgeLines();
LineObj* lineOf(LtPrim p);
// A kLtColour value, each part finite, clamped to [0, 1].
bool colourOf(const LtData& d, std::array<float, 3>* out);

// Camera frame of a view: eye, target, forward, right and up (unit).
struct Camera {
    Vec3 eye, target, forward, right, up;
    Vec3 upHint;  // the up the view was given
    double distance = 0;
    bool ortho = false;
    double angleOrSize = 0;
    u32 width = 0, height = 0;
    double halfW = 0, halfH = 0;  // ortho: world half extents; perspective: tangents
};

Camera cameraOf(const ViewObj& v);
// The world ray through the pixel's centre.
void rayOf(const Camera& c, double px, double py, Vec3* origin, Vec3* dir);
bool visibleIn(const ViewportObj& v, LtSessionPrim sp);
inline u32 clampSize(u32 v) { return std::clamp<u32>(v, 1, 16384); }
// View-geometry records alive (shaders, views, line styles, reference lists,
// pick lists, picks, line objects).
u32 viewRecordsLive();

}  // namespace ZemoKit::kitview
