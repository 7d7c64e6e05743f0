// KitMaterial.cpp - kit materials: presets and plain colours, colour get and
// set, and the user references that keep a material alive while a primitive
// or a session solid uses it.
//
// Who calls it: the engine's colour loading (load time), the solid makers
// (every rebuild), the click objects (colour changes).
// Invariant (KitState.h, 3): a material is freed only when its creator has
// destroyed it and no user holds it; a second destroy by the creator is
// refused, so it can never take a user's reference away.
#include "KitState.h"

#include <algorithm>
#include <new>

namespace ZemoKit {

namespace {

struct Preset {
    float r, g, b;
};
// Presets 1..6: iron, gold, brass, silver, copper, steel.
constexpr Preset kPresets[] = {
    {0.36f, 0.36f, 0.38f}, {0.83f, 0.69f, 0.22f}, {0.71f, 0.65f, 0.26f},
    {0.75f, 0.75f, 0.78f}, {0.72f, 0.45f, 0.20f}, {0.58f, 0.60f, 0.63f},
};

bool unitRange(float v) { return v >= 0.0f && v <= 1.0f; }

void freeIfUnused(LtMaterial m) {
    MaterialObj* o = kitState().materials.get(m);
    if (o && o->creatorReleased && o->users == 0) kitState().materials.take(m);
}

}  // namespace

void materialAcquire(LtMaterial m) {
    if (MaterialObj* o = kitState().materials.get(m)) ++o->users;
}

void materialRelease(LtMaterial m) {
    MaterialObj* o = kitState().materials.get(m);
    if (!o || o->users == 0) return;
    --o->users;
    freeIfUnused(m);
}

void materialAssign(LtMaterial* slot, LtMaterial m) {
    if (*slot == m) return;
    LtMaterial old = *slot;
    *slot = kitState().materials.get(m) ? m : LtMaterial{};
    materialAcquire(*slot);
    materialRelease(old);
}

LtMaterial MwMaterialCreate(u32 materialClass, u32 preset) {
    KitLock lock(kitMutex());
    if (materialClass != kMwMaterialPlain && materialClass != kMwMaterialPreset) return {};
    if (materialClass == kMwMaterialPreset && (preset < 1 || preset > std::size(kPresets))) return {};
    auto obj = std::unique_ptr<MaterialObj>(new (std::nothrow) MaterialObj);
    if (!obj) return {};
    obj->materialClass = materialClass;
    obj->preset = preset;
    if (materialClass == kMwMaterialPreset) {
        const Preset& p = kPresets[preset - 1];
        obj->rgb[0] = p.r;
        obj->rgb[1] = p.g;
        obj->rgb[2] = p.b;
    }
    return kitState().materials.add(std::move(obj));
}

LtStatus MwMaterialDestroy(LtMaterial m) {
    KitLock lock(kitMutex());
    MaterialObj* o = kitState().materials.get(m);
    if (!o || o->creatorReleased) return kLtStatusBadHandle;
    o->creatorReleased = true;
    freeIfUnused(m);
    return kLtStatusSuccess;
}

LtStatus MwMaterialSetColour(LtMaterial m, float red, float green, float blue) {
    KitLock lock(kitMutex());
    MaterialObj* o = kitState().materials.get(m);
    if (!o) return kLtStatusBadHandle;
    if (!unitRange(red) || !unitRange(green) || !unitRange(blue)) return kLtStatusBadArgument;
    o->rgb[0] = red;
    o->rgb[1] = green;
    o->rgb[2] = blue;
    return kLtStatusSuccess;
}

LtStatus MwMaterialGetProperty(LtMaterial m, u32 property, LtData* value) {
    KitLock lock(kitMutex());
    MaterialObj* o = kitState().materials.get(m);
    if (!o) return kLtStatusBadHandle;
    if (!value) return kLtStatusBadArgument;
    if (property != kMwMaterialColour) return kLtStatusNotFound;
    *value = LtData::ofColour(o->rgb[0], o->rgb[1], o->rgb[2]);
    return kLtStatusSuccess;
}

u32 kitMaterialUsers(LtMaterial m) {
    KitLock lock(kitMutex());
    MaterialObj* o = kitState().materials.get(m);
    return o ? o->users : 0;
}

bool kitMaterialAlive(LtMaterial m) {
    KitLock lock(kitMutex());
    return kitState().materials.get(m) != nullptr;
}

}  // namespace ZemoKit
