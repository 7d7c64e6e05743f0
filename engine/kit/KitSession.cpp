// KitSession.cpp - sessions and their solids, viewports, assemblies and
// machine axes: properties, interaction types, enable and tool selection,
// placement (position, axes, translation), assembly trees with world
// placement kept over re-parenting, linear and rotary axes with limits, and
// the pair clash test.
//
// Who calls it: the engine at load time (sessions, assemblies, axes), every
// simulation cycle (axis moves, solid placement, clash tests, bounds), and the
// render path on another thread (poses and bounds) - so every call holds the
// kit mutex for its whole run.
// Never: follow a stale handle (every link is a handle, resolved per use);
// let an assembly become its own ancestor.
#include "KitState.h"

#include <algorithm>
#include <new>

namespace ZemoKit {

namespace {

using kitgeom::Transform;
using kitgeom::Vec3;

KitState& st() { return kitState(); }
// Null for a stale or null handle. The registry owns objects through unique_ptr, so the pointer
// stays good when slots are added, but not after take() on the same handle; hence the re-reads
// after nested destroy calls below.
SessionPrimObj* spOf(LtSessionPrim h) { return st().sessionPrims.get(h); }
AssemblyObj* asmOf(LtAssembly h) { return st().assemblies.get(h); }

// Removes the handle and keeps the order of the rest, which the first/next walks over solids and
// children depend on. A handle that is not in the list changes nothing.
template <class V, class H>
void eraseHandle(V& v, H h) {
    v.erase(std::remove(v.begin(), v.end(), h), v.end());
}

// Motion of one axis away from its initial value, so an axis at its initial value gives the
// identity. With initial 100 and value 130, a linear axis along (1, 0, 0) shifts by 30.
Transform axisMotion(const MachineAxisObj& x) {
    double d = x.value - x.initial;
    if (x.linear) return Transform::translationOf(x.direction * d);
    // A turn about a line that misses the zero point: move the line's origin to zero, rotate, move
    // back. In another order the assembly would swing about the wrong centre.
    Transform t = Transform::translationOf(-x.origin);
    t.rotateAxisDeg(x.direction, d);
    t.translate(x.origin);
    return t;
}

// Multiplies the axes in list order, so the axis added last acts first on a point and the earlier
// ones carry it. Reordering a.axes changes the result once rotary axes are involved. Stale axis
// handles are skipped.
Transform axesMotion(const AssemblyObj& a) {
    Transform m;
    for (LtMachineAxis h : a.axes)
        if (const MachineAxisObj* x = st().axes.get(h)) m = m * axisMotion(*x);
    return m;
}

// Pose in the parent's frame: the fixed base first, then the axis travel on top. Code that changes
// the axis list has to correct base so that this product stays the same.
Transform assemblyLocal(const AssemblyObj& a) { return axesMotion(a) * a.base; }

Transform worldOf(const SessionPrimObj& s) { return sessionPrimWorld(s); }

// Inverse of sessionPrimWorld: since world = assembly * pose, pose = inverse(assembly) * world.
// With the assembly at x = 100 and a wanted world x of 130, the stored pose has x = 30. It reads
// s.assembly, so that link must be set beforehand.
void setWorld(SessionPrimObj& s, const Transform& world) {
    s.pose = s.assembly ? assemblyWorld(s.assembly).inverse() * world : world;
}

// Unit Z and X perpendicular to it (X as near to the given one as may be).
bool orthonormal(Vec3 x, Vec3 z, Vec3* ox, Vec3* oz) {
    if (!kitgeom::isFinite(x) || !kitgeom::isFinite(z)) return false;
    z = kitgeom::normalized(z);
    if (kitgeom::lengthSq(z) == 0) return false;
    // Takes out the part of x that lies along z: x = (1, 0, 1) with z = (0, 0, 1) becomes (1, 0,
    // 0). z must already have unit length for this to be right.
    x = x - z * kitgeom::dot(x, z);
    // An x that is nearly parallel to z leaves no usable direction; the outputs are not written in
    // that case.
    if (kitgeom::length(x) < 1e-12) return false;
    *ox = kitgeom::normalized(x);
    *oz = z;
    return true;
}

// World box of the placed vertices themselves, which fits a turned solid closer than turning its
// local box would. The box stays empty if the primitive no longer exists.
kitgeom::Aabb worldBounds(const SessionPrimObj& s) {
    kitgeom::Aabb box;
    const PrimitiveObj* p = st().prims.get(s.prim);
    if (!p) return box;
    Transform w = worldOf(s);
    for (const Vec3& v : primitivePlacedMesh(*p)->vertices) box.extend(w.applyPoint(v));
    return box;
}

// Walks the parent links upwards from a. The walk starts at a itself, so an assembly counts as its
// own ancestor, and making it its own parent is refused too.
bool isAncestor(LtAssembly maybeAncestor, LtAssembly a) {
    // The step limit ends the walk even if the links should ever form a ring.
    for (int guard = 0; a && guard < 100000; ++guard) {
        if (a == maybeAncestor) return true;
        const AssemblyObj* o = asmOf(a);
        if (!o) return false;
        a = o->parent;
    }
    return false;
}

// Grows the given box and does not reset it, so one box collects the whole tree. The flag decides
// about direct children; below them the recursion takes in all levels.
void assemblyBounds(const AssemblyObj& a, bool children, kitgeom::Aabb& box) {
    for (LtSessionPrim s : a.solids)
        if (const SessionPrimObj* o = spOf(s)) box.extend(worldBounds(*o));
    if (!children) return;
    for (LtAssembly c : a.children)
        if (const AssemblyObj* o = asmOf(c)) assemblyBounds(*o, true, box);
}

// The caller must set the type to a double pointer and provide room for six doubles, in the order
// of toKitOrder().
LtStatus writeBounds(const kitgeom::Aabb& box, LtData* value) {
    if (!value || value->type != kLtDoublePtr || !value->value.doubles) return kLtStatusBadArgument;
    LtBounds b{};
    // An empty box has no usable corners, so six zeros are written and the status says not found.
    // Callers must check the status to tell this from a real box at zero.
    if (!box.empty()) b = box.toKitOrder();
    for (int i = 0; i < 6; ++i) value->value.doubles[i] = b[i];
    return box.empty() ? kLtStatusNotFound : kLtStatusSuccess;
}

void detachSolid(SessionPrimObj& s, LtSessionPrim h) {
    if (!s.assembly) return;
    // The world pose has to be read before the link is cleared, because it is worked out through
    // the assembly. Without an assembly the stored pose is the world pose, so the solid stays in
    // place.
    Transform world = worldOf(s);
    if (AssemblyObj* a = asmOf(s.assembly)) eraseHandle(a->solids, h);
    s.assembly = {};
    s.pose = world;
}

}  // namespace

// World pose of an assembly; the identity for a null handle. A parent that no longer resolves ends
// the chain, and the last assembly found is treated as the root.
Transform assemblyWorld(LtAssembly a) {
    Transform w;
    std::vector<const AssemblyObj*> chain;
    for (int guard = 0; a && guard < 100000; ++guard) {
        const AssemblyObj* o = asmOf(a);
        if (!o) break;
        chain.push_back(o);
        a = o->parent;
    }
    // The chain was gathered from the assembly upwards, so it is multiplied in reverse, root
    // first. A child at local x = 10 under a root at x = 100 ends at x = 110.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) w = w * assemblyLocal(**it);
    return w;
}

Transform sessionPrimWorld(const SessionPrimObj& s) {
    return s.assembly ? assemblyWorld(s.assembly) * s.pose : s.pose;
}

// Removes every link to the solid held by its assembly, its session and that session's viewports,
// then frees it. The caller holds the kit mutex. A stale handle is ignored.
void destroySessionPrim(LtSessionPrim h) {
    SessionPrimObj* s = spOf(h);
    if (!s) return;
    if (AssemblyObj* a = asmOf(s->assembly)) eraseHandle(a->solids, h);
    if (SessionObj* sess = st().sessions.get(s->session)) {
        eraseHandle(sess->prims, h);
        for (LtViewport v : sess->viewports)
            if (ViewportObj* vo = st().viewports.get(v)) vo->hidden.erase({h.index, h.generation});
    }
    // The material references must be given back while the object still exists; take() below
    // destroys it.
    materialRelease(s->visualMaterial);
    materialRelease(s->cutMaterial);
    st().sessionPrims.take(h);
}

// Removes an axis without moving its assembly. The caller holds the kit mutex.
void destroyAxis(LtMachineAxis h) {
    MachineAxisObj* x = st().axes.get(h);
    if (!x) return;
    if (AssemblyObj* a = asmOf(x->assembly)) {
        // The assembly stays where the axis has put it.
        Transform local = assemblyLocal(*a);
        // local was read with the axis still in the list; from here axesMotion covers the
        // remaining axes alone.
        eraseHandle(a->axes, h);
        // Solves remaining motion * base = local for base. With a single linear axis 30 along X
        // and base at x = 100, local is at 130; the remaining motion is the identity, so base
        // becomes 130.
        a->base = axesMotion(*a).inverse() * local;
    }
    st().axes.take(h);
}

// Takes an assembly out of the tree and leaves its solids and children alive, unattached and at
// their world placement. The caller holds the kit mutex.
void destroyAssembly(LtAssembly h) {
    AssemblyObj* a = asmOf(h);
    if (!a) return;
    // The loops run over copies of the lists because each call inside erases from the original,
    // which would break the iteration.
    for (LtMachineAxis x : std::vector<LtMachineAxis>(a->axes)) destroyAxis(x);
    for (LtSessionPrim s : std::vector<LtSessionPrim>(a->solids))
        if (SessionPrimObj* o = spOf(s)) detachSolid(*o, s);
    // LiViAssemblySetParent locks the kit mutex again while this thread already holds it, so the
    // lock has to allow nesting. The null parent turns each child into a root.
    for (LtAssembly c : std::vector<LtAssembly>(a->children)) LiViAssemblySetParent(c, {});
    a = asmOf(h);
    if (AssemblyObj* p = asmOf(a->parent)) eraseHandle(p->children, h);
    if (SessionObj* sess = st().sessions.get(a->session)) eraseHandle(sess->assemblies, h);
    st().assemblies.take(h);
}

// Drops the viewport from its session's list before freeing it, so the session keeps no dead
// handle. The per-solid visibility flags live in the viewport and go with it.
void destroyViewport(LtViewport h) {
    ViewportObj* v = st().viewports.get(h);
    if (!v) return;
    if (SessionObj* sess = st().sessions.get(v->session)) eraseHandle(sess->viewports, h);
    st().viewports.take(h);
}

// ---- sessions ---------------------------------------------------------------------

LtSession LiSessionCreate(u32 type) {
    KitLock lock(kitMutex());
    // The object itself is allocated without throwing; if that fails, the caller gets a null
    // handle.
    auto obj = std::unique_ptr<SessionObj>(new (std::nothrow) SessionObj);
    if (!obj) return {};
    obj->type = type;
    return st().sessions.add(std::move(obj));
}

LtStatus LiSessionDestroy(LtSession h) {
    KitLock lock(kitMutex());
    SessionObj* s = st().sessions.get(h);
    if (!s) return kLtStatusBadHandle;
    // Viewports go first, so removing the solids later has no visibility maps to search.
    // Assemblies go before solids and hand them back unattached. Copies are needed because each
    // destroy call edits the session's lists.
    for (LtViewport v : std::vector<LtViewport>(s->viewports)) destroyViewport(v);
    for (LtAssembly a : std::vector<LtAssembly>(s->assemblies)) destroyAssembly(a);
    s = st().sessions.get(h);
    for (LtSessionPrim p : std::vector<LtSessionPrim>(s->prims)) destroySessionPrim(p);
    st().sessions.take(h);
    return kLtStatusSuccess;
}

// Stores the value under its number without checking its type; a second call with the same
// property replaces the first value.
LtStatus LiSessionSetProperty(LtSession h, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    SessionObj* s = st().sessions.get(h);
    if (!s) return kLtStatusBadHandle;
    if (property == kLiPropBounds) return kLtStatusBadArgument;  // read only
    s->properties[property] = value;
    return kLtStatusSuccess;
}

LtStatus LiSessionGetProperty(LtSession h, u32 property, LtData* value) {
    KitLock lock(kitMutex());
    SessionObj* s = st().sessions.get(h);
    if (!s) return kLtStatusBadHandle;
    if (!value) return kLtStatusBadArgument;
    // Bounds are worked out on each request from the solids' present poses, so they follow axis
    // moves. Here value is also an input: it must already point at room for six doubles, while
    // other properties overwrite it whole.
    if (property == kLiPropBounds) {
        kitgeom::Aabb box;
        for (LtSessionPrim p : s->prims)
            if (const SessionPrimObj* o = spOf(p)) box.extend(worldBounds(*o));
        return writeBounds(box, value);
    }
    auto it = s->properties.find(property);
    if (it == s->properties.end()) return kLtStatusNotFound;
    *value = it->second;
    return kLtStatusSuccess;
}

// Places a primitive in a session by handle, without copying its geometry. Nothing here stops one
// primitive from being placed several times, so changes to its mesh show in each placement.
LtSessionPrim LiSessionAddPrim(LtSession h, LtPrim p) {
    KitLock lock(kitMutex());
    SessionObj* s = st().sessions.get(h);
    PrimitiveObj* prim = st().prims.get(p);
    // A primitive still marked as building is refused along with stale handles.
    if (!s || !prim || prim->building) return {};
    try {
        auto obj = std::unique_ptr<SessionPrimObj>(new SessionPrimObj);
        obj->session = h;
        obj->prim = p;
        LtSessionPrim sp = st().sessionPrims.add(std::move(obj));
        s->prims.push_back(sp);
        return sp;
    } catch (...) {
        return {};
    }
}

// The handle is tested here because destroySessionPrim ignores a stale one silently, and the
// caller should get a status.
LtStatus LiSessionRemovePrim(LtSessionPrim sp) {
    KitLock lock(kitMutex());
    if (!spOf(sp)) return kLtStatusBadHandle;
    destroySessionPrim(sp);
    return kLtStatusSuccess;
}

LtStatus LiSessionPrimSetProperty(LtSessionPrim h, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    switch (property) {
    case kLiPropUserData:
        // The type alone is not enough: object handles use the generic pointer type too, and
        // objectKind tells them from a plain pointer.
        if (value.type != kLtGenericPtr || value.objectKind != KitKind::Pointer) return kLtStatusBadArgument;
        s->userData = value.value.pointer;
        return kLtStatusSuccess;
    case kLiPropCutMaterial: {
        LtMaterial m = value.asObject<LtMaterial>();
        // A null material is allowed and clears the assignment; any other handle must name a live
        // material.
        if (value.type != kLtGenericPtr || (!m.isNull() && !st().materials.get(m))) return kLtStatusBadHandle;
        // Goes through materialAssign and not a plain copy because the solid holds a reference,
        // which destroySessionPrim releases.
        materialAssign(&s->cutMaterial, m);
        return kLtStatusSuccess;
    }
    case kLiPropPassive:
        if (value.type != kLtBoolean) return kLtStatusBadArgument;
        s->passive = value.value.boolean != 0;
        return kLtStatusSuccess;
    case kLiPropSoftClashTolerance:
        // Zero is valid and means no extra clearance; negative, infinite and NaN values are
        // refused before they can reach the clash test.
        if (value.type != kLtDouble || !std::isfinite(value.value.dbl) || value.value.dbl < 0)
            return kLtStatusBadArgument;
        s->softClashTolerance = value.value.dbl;
        return kLtStatusSuccess;
    case kLiPropBounds:
    case kLiPropPrimitive:
    case kLiPropSolidKind:
        return kLtStatusBadArgument;  // read only
    // Properties with no field of their own are kept as given and read back through the same map.
    default:
        s->properties[property] = value;
        return kLtStatusSuccess;
    }
}

LtStatus LiSessionPrimGetProperty(LtSessionPrim h, u32 property, LtData* value) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (!value) return kLtStatusBadArgument;
    switch (property) {
    case kLiPropUserData:
        *value = LtData::ofPointer(s->userData);
        // The null pointer is written out as well, so value is defined even when the status says
        // not found.
        return s->userData ? kLtStatusSuccess : kLtStatusNotFound;
    case kLiPropCutMaterial:
        *value = LtData::ofObject(s->cutMaterial);
        return kLtStatusSuccess;
    case kLiPropPassive:
        *value = LtData::ofBoolean(s->passive);
        return kLtStatusSuccess;
    case kLiPropSoftClashTolerance:
        *value = LtData::ofDouble(s->softClashTolerance);
        return kLtStatusSuccess;
    case kLiPropBounds:
        // The box is in world terms, so it includes the assembly chain and its axes.
        return writeBounds(worldBounds(*s), value);
    case kLiPropPrimitive:
        // The solid keeps a handle to its primitive, not the object, so the primitive may have
        // been destroyed meanwhile.
        if (!st().prims.get(s->prim)) return kLtStatusNotFound;
        *value = LtData::ofObject(s->prim);
        return kLtStatusSuccess;
    case kLiPropSolidKind: {
        const PrimitiveObj* p = st().prims.get(s->prim);
        if (!p) return kLtStatusNotFound;
        *value = LtData::ofNat32(p->kind);
        return kLtStatusSuccess;
    }
    default: {
        auto it = s->properties.find(property);
        if (it == s->properties.end()) return kLtStatusNotFound;
        *value = it->second;
        return kLtStatusSuccess;
    }
    }
}

LtStatus LiSessionPrimSetVisualProperty(LtSessionPrim h, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    // The visual material has its own field instead of a place in the map, because its reference
    // must be released when it is replaced or the solid goes.
    if (property == kLiVisualMaterial) {
        LtMaterial m = value.asObject<LtMaterial>();
        if (value.type != kLtGenericPtr || (!m.isNull() && !st().materials.get(m))) return kLtStatusBadHandle;
        materialAssign(&s->visualMaterial, m);
        return kLtStatusSuccess;
    }
    s->visual[property] = value;
    return kLtStatusSuccess;
}

LtStatus LiSessionPrimGetVisualProperty(LtSessionPrim h, u32 property, LtData* value) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (!value) return kLtStatusBadArgument;
    if (property == kLiVisualMaterial) {
        *value = LtData::ofObject(s->visualMaterial);
        return kLtStatusSuccess;
    }
    auto it = s->visual.find(property);
    if (it == s->visual.end()) return kLtStatusNotFound;
    *value = it->second;
    return kLtStatusSuccess;
}

LtStatus LiSessionPrimSetInteractType(LtSessionPrim h, u32 otherKind, u32 interaction) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    // otherKind is an index into the table and must be checked against its size before use. The
    // interaction codes run up to LI_MW_INTERACT_IGNORE, which is still accepted.
    if (otherKind >= std::size(s->interact) || interaction > LI_MW_INTERACT_IGNORE) return kLtStatusBadArgument;
    // Written for this solid alone; the other kind's solids keep their own tables.
    s->interact[otherKind] = interaction;
    return kLtStatusSuccess;
}

LtStatus LiSessionPrimGetInteractType(LtSessionPrim h, u32 otherKind, u32* interaction) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (otherKind >= std::size(s->interact) || !interaction) return kLtStatusBadArgument;
    *interaction = s->interact[otherKind];
    return kLtStatusSuccess;
}

// ---- viewports --------------------------------------------------------------------

LtViewport LiMWViewportCreate(LtSession h) {
    KitLock lock(kitMutex());
    SessionObj* s = st().sessions.get(h);
    if (!s) return {};
    auto obj = std::unique_ptr<ViewportObj>(new (std::nothrow) ViewportObj);
    if (!obj) return {};
    obj->session = h;
    LtViewport v = st().viewports.add(std::move(obj));
    s->viewports.push_back(v);
    return v;
}

LtStatus LiMWViewportDestroy(LtViewport v) {
    KitLock lock(kitMutex());
    if (!st().viewports.get(v)) return kLtStatusBadHandle;
    destroyViewport(v);
    return kLtStatusSuccess;
}

LtStatus LiMWViewportSetSessPrimProperty(LtViewport v, LtSessionPrim sp, u32 property, const LtData& value) {
    KitLock lock(kitMutex());
    ViewportObj* vo = st().viewports.get(v);
    SessionPrimObj* s = spOf(sp);
    // A viewport may address solids of its own session only; a live solid from another session
    // gets the same answer as a stale handle.
    if (!vo || !s || s->session != vo->session) return kLtStatusBadHandle;
    if (property == kLiPropViewportVisible) {
        if (value.type != kLtBoolean) return kLtStatusBadArgument;
        // Despite the map's name the stored flag is true for visible. The key includes the
        // generation, so a later solid in the same slot doesn't take over the setting.
        vo->hidden[{sp.index, sp.generation}] = value.value.boolean != 0;
        return kLtStatusSuccess;
    }
    s->properties[property] = value;  // other per-viewport settings (render style)
    return kLtStatusSuccess;
}

LtStatus LiMWViewportGetSessPrimProperty(LtViewport v, LtSessionPrim sp, u32 property, LtData* value) {
    KitLock lock(kitMutex());
    ViewportObj* vo = st().viewports.get(v);
    SessionPrimObj* s = spOf(sp);
    if (!vo || !s || s->session != vo->session) return kLtStatusBadHandle;
    if (!value) return kLtStatusBadArgument;
    if (property == kLiPropViewportVisible) {
        auto it = vo->hidden.find({sp.index, sp.generation});
        *value = LtData::ofBoolean(it == vo->hidden.end() ? true : it->second);
        return kLtStatusSuccess;
    }
    auto it = s->properties.find(property);
    if (it == s->properties.end()) return kLtStatusNotFound;
    *value = it->second;
    return kLtStatusSuccess;
}

// ---- session solids ---------------------------------------------------------------

LtStatus LiViSolidSetEnabled(LtSessionPrim h, u32 enabled) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    s->enabled = enabled != 0;
    return kLtStatusSuccess;
}

LtStatus LiViSolidGetEnabled(LtSessionPrim h, u32* enabled) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (enabled) *enabled = s->enabled ? 1 : 0;
    return kLtStatusSuccess;
}

// Sets the flag on this solid alone; selecting one tool does not deselect another.
LtStatus LiViToolSelect(LtSessionPrim h, u32 select) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    const PrimitiveObj* p = st().prims.get(s->prim);
    // The kind is read from the primitive, so a solid whose primitive is gone cannot be selected,
    // nor can anything but a tool.
    if (!p || p->kind != kLiSolidTool) return kLtStatusBadArgument;
    s->toolSelected = select != 0;
    return kLtStatusSuccess;
}

LtStatus LiViToolGetSelected(LtSessionPrim h, u32* selected) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (selected) *selected = s->toolSelected ? 1 : 0;
    return kLtStatusSuccess;
}

// Takes no lock itself; the forwarded call does that and the checks.
LtStatus LiViToolSetPosition(LtSessionPrim h, const LtPoint& p) { return LiViSolidSetPosition(h, p); }

// Points the tool's Z along z in world terms and keeps its position. X stays as near to its old
// direction as the new axis allows, so the tool doesn't spin about itself more than needed.
LtStatus LiViToolSetAxis(LtSessionPrim h, const LtPoint& z) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    Transform w = worldOf(*s);
    Vec3 nz = toVec(z), nx;
    Vec3 oz;
    if (!orthonormal(w.linear.column(0), nz, &nx, &oz)) {
        // The old X is parallel to the new axis: take the old Y instead.
        if (!orthonormal(kitgeom::cross(nz, w.linear.column(0)), nz, &nx, &oz)) return kLtStatusBadArgument;
    }
    // Y is Z cross X, which keeps the frame right-handed. Old X (1, 0, 0) with new Z (0, 1, 0)
    // gives Y = (0, 0, -1). The columns have unit length, so any scale in the old frame is
    // dropped.
    w.linear = kitgeom::Mat3::fromColumns(nx, kitgeom::cross(oz, nx), oz);
    setWorld(*s, w);
    return kLtStatusSuccess;
}

LtStatus LiViSolidSetFacetTolerance(LtSessionPrim h, double tolerance) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (!std::isfinite(tolerance) || tolerance <= 0) return kLtStatusBadArgument;
    s->facetTolerance = tolerance;
    PrimitiveObj* p = st().prims.get(s->prim);
    // A stock is sampled at this cell when its body is first made.
    if (p && p->kind == kLiSolidStock) p->stockCellMm = tolerance;
    // Rebuilding is skipped when the mesh already has this tolerance, and for polygon tools. The
    // mesh belongs to the primitive, so other solids placed from the same tool change with it.
    if (p && p->isTool && p->tool.kind != kitgeom::ToolKind::Polygon && p->tool.valid() &&
        p->facetTolerance != tolerance) {
        try {
            auto mesh = kitgeom::makeTool(p->tool, tolerance);
            if (!mesh) return kLtStatusFailed;
            // Replaced only after makeTool succeeded, so a failed build leaves the primitive's old
            // mesh in use.
            p->mesh = std::move(*mesh);
            p->facetTolerance = tolerance;
            p->invalidate();
        } catch (...) {
            return kLtStatusNoMemory;
        }
    }
    return kLtStatusSuccess;
}

LtStatus LiViSolidGetFacetTolerance(LtSessionPrim h, double* tolerance) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (!tolerance) return kLtStatusBadArgument;
    const PrimitiveObj* p = st().prims.get(s->prim);
    *tolerance = s->facetTolerance >= 0 ? s->facetTolerance : (p ? p->facetTolerance : 0);
    return kLtStatusSuccess;
}

LtStatus LiViSolidTranslate(LtSessionPrim h, const LtPoint& d) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (!finite3(d)) return kLtStatusBadArgument;
    Transform w = worldOf(*s);
    // The shift is along the world axes. For a solid in an assembly turned 90 degrees about Z, d =
    // (10, 0, 0) still moves it along world X; setWorld turns the result back into the assembly's
    // frame.
    w.translate(toVec(d));
    setWorld(*s, w);
    return kLtStatusSuccess;
}

LtStatus LiViSolidGetPosition(LtSessionPrim h, LtPoint* p) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (!p) return kLtStatusBadArgument;
    *p = toPoint(worldOf(*s).translation);
    return kLtStatusSuccess;
}

LtStatus LiViSolidSetPosition(LtSessionPrim h, const LtPoint& p) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    if (!finite3(p)) return kLtStatusBadArgument;
    Transform w = worldOf(*s);
    // Replaces the translation and leaves the linear part, so the orientation is kept.
    w.translation = toVec(p);
    setWorld(*s, w);
    return kLtStatusSuccess;
}

// Either output may be null. Y is not given out; for a right-handed frame it is Z cross X.
LtStatus LiViSolidGetAxes(LtSessionPrim h, LtPoint* x, LtPoint* z) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    Transform w = worldOf(*s);
    if (x) *x = toPoint(w.linear.column(0));
    if (z) *z = toPoint(w.linear.column(2));
    return kLtStatusSuccess;
}

LtStatus LiViSolidSetAxes(LtSessionPrim h, const LtPoint& x, const LtPoint& z) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    Vec3 nx, nz;
    // z is kept as the leading direction and x is bent to be perpendicular to it. Parallel or zero
    // vectors are refused before the pose is touched.
    if (!orthonormal(toVec(x), toVec(z), &nx, &nz)) return kLtStatusBadArgument;
    Transform w = worldOf(*s);
    // For Z = (0, 0, 1) and X = (1, 0, 0) the middle column comes out as (0, 1, 0). Swapping the
    // factors would mirror the solid.
    w.linear = kitgeom::Mat3::fromColumns(nx, kitgeom::cross(nz, nx), nz);
    setWorld(*s, w);
    return kLtStatusSuccess;
}

LtAssembly LiViSolidGetAssembly(LtSessionPrim h) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    // The link is resolved once more, so a handle to a dead assembly is given out as null.
    return s && asmOf(s->assembly) ? s->assembly : LtAssembly{};
}

// One step of the walk begun by LiViAssemblyGetFirstSolid. The position is searched anew on each
// call, so no iterator has to survive changes between calls; null marks the end.
LtSessionPrim LiViSolidGetNextInAssembly(LtSessionPrim h) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return {};
    AssemblyObj* a = asmOf(s->assembly);
    if (!a) return {};
    auto it = std::find(a->solids.begin(), a->solids.end(), h);
    if (it == a->solids.end() || ++it == a->solids.end()) return {};
    return *it;
}

// Tests two solids at their present world poses. False also covers a stale handle, a solid paired
// with itself, a missing primitive, an empty tree and an exception.
bool LiViSolidPairClash(LtSessionPrim ha, LtSessionPrim hb) {
    KitLock lock(kitMutex());
    SessionPrimObj* a = spOf(ha);
    SessionPrimObj* b = spOf(hb);
    if (!a || !b || ha == hb) return false;
    const PrimitiveObj* pa = st().prims.get(a->prim);
    const PrimitiveObj* pb = st().prims.get(b->prim);
    if (!pa || !pb) return false;
    try {
        // ta and tb must live until the test returns, because it gets their raw pointers. World
        // poses are passed beside the trees, so moving a solid needs no new tree here.
        auto ta = primitiveClashTree(*pa);
        auto tb = primitiveClashTree(*pb);
        if (ta->empty() || tb->empty()) return false;
        // The stricter demand of the pair wins: tolerances 0.1 and 0.5 test with 0.5.
        double tol = std::max(a->softClashTolerance, b->softClashTolerance);
        return kitgeom::pairClash({ta.get(), worldOf(*a)}, {tb.get(), worldOf(*b)}, tol).clash;
    } catch (...) {
        return false;
    }
}

LtStatus kitSessionPrimWorldMesh(LtSessionPrim h, kitgeom::Mesh* out) {
    KitLock lock(kitMutex());
    SessionPrimObj* s = spOf(h);
    if (!s) return kLtStatusBadHandle;
    const PrimitiveObj* p = st().prims.get(s->prim);
    if (!p) return kLtStatusNotFound;
    // A null out makes this a check that the solid and its primitive exist. Otherwise the mesh is
    // copied first and the copy transformed, so the primitive's mesh keeps its own coordinates.
    if (out) {
        *out = *primitivePlacedMesh(*p);
        out->transform(worldOf(*s));
    }
    return kLtStatusSuccess;
}

// ---- assemblies -------------------------------------------------------------------

LtAssembly LiViAssemblyCreate(LtSession h) {
    KitLock lock(kitMutex());
    SessionObj* s = st().sessions.get(h);
    if (!s) return {};
    auto obj = std::unique_ptr<AssemblyObj>(new (std::nothrow) AssemblyObj);
    if (!obj) return {};
    obj->session = h;
    LtAssembly a = st().assemblies.add(std::move(obj));
    s->assemblies.push_back(a);
    return a;
}

LtStatus LiViAssemblyDestroy(LtAssembly a) {
    KitLock lock(kitMutex());
    if (!asmOf(a)) return kLtStatusBadHandle;
    destroyAssembly(a);
    return kLtStatusSuccess;
}

LtStatus LiViAssemblySetParent(LtAssembly h, LtAssembly parent) {
    KitLock lock(kitMutex());
    AssemblyObj* a = asmOf(h);
    if (!a) return kLtStatusBadHandle;
    AssemblyObj* p = nullptr;
    if (!parent.isNull()) {
        p = asmOf(parent);
        // Links across sessions are refused, since destroying one session would pull assemblies
        // out of the other's tree.
        if (!p || p->session != a->session) return kLtStatusBadHandle;
        // If A is the parent of B, setting A's parent to B walks from B up to A and is refused
        // here.
        if (isAncestor(h, parent)) return kLtStatusBadArgument;  // would make a cycle
    }
    // Returns before any arithmetic, so repeated calls with the same parent add no rounding error
    // to the base.
    if (a->parent == parent) return kLtStatusSuccess;
    Transform oldParentWorld = assemblyWorld(a->parent);
    Transform newParentWorld = p ? assemblyWorld(parent) : Transform{};
    // C carries the old parent's frame into the new one's; applied to the base
    // pose and to every axis, it keeps the world placement and the axes' lines.
    Transform c = newParentWorld.inverse() * oldParentWorld;
    // Moving an axis line by c turns its motion M into c * M * inverse(c). Times c * base that is
    // c * M * base, so the assembly stays put at any axis value. Changing the base alone would
    // hold at the initial values but not once a rotary axis has turned.
    a->base = c * a->base;
    for (LtMachineAxis x : a->axes)
        if (MachineAxisObj* xo = st().axes.get(x)) {
            xo->origin = c.applyPoint(xo->origin);
            xo->direction = kitgeom::normalized(c.applyVector(xo->direction));
        }
    // The old parent is found through a->parent, so its child list must be cleared before the link
    // is overwritten.
    if (AssemblyObj* old = asmOf(a->parent)) eraseHandle(old->children, h);
    a->parent = p ? parent : LtAssembly{};
    if (p) p->children.push_back(h);
    return kLtStatusSuccess;
}

LtAssembly LiViAssemblyGetParent(LtAssembly h) {
    KitLock lock(kitMutex());
    AssemblyObj* a = asmOf(h);
    return a && asmOf(a->parent) ? a->parent : LtAssembly{};
}

// Puts the solid under the assembly without moving it in the world. A solid belongs to one
// assembly at most, so it leaves its former one first.
LtStatus LiViAssemblyAddSolid(LtAssembly h, LtSessionPrim sp) {
    KitLock lock(kitMutex());
    AssemblyObj* a = asmOf(h);
    SessionPrimObj* s = spOf(sp);
    if (!a || !s) return kLtStatusBadHandle;
    if (s->session != a->session) return kLtStatusBadHandle;
    if (s->assembly == h) return kLtStatusSuccess;
    detachSolid(*s, sp);
    // After detachSolid the stored pose is the world pose, whether or not the solid had an
    // assembly.
    Transform world = s->pose;
    s->assembly = h;
    a->solids.push_back(sp);
    // Must follow the new link, since setWorld converts into the frame of the assembly it finds
    // there.
    setWorld(*s, world);
    return kLtStatusSuccess;
}

LtStatus LiViAssemblyRemoveSolid(LtAssembly h, LtSessionPrim sp) {
    KitLock lock(kitMutex());
    AssemblyObj* a = asmOf(h);
    SessionPrimObj* s = spOf(sp);
    if (!s) return kLtStatusBadHandle;
    // A null assembly means whichever one holds the solid; a given one must be live and be the one
    // that holds it.
    if (!h.isNull() && (!a || s->assembly != h)) return kLtStatusBadArgument;
    if (!s->assembly) return kLtStatusNotFound;
    detachSolid(*s, sp);
    return kLtStatusSuccess;
}

LtSessionPrim LiViAssemblyGetFirstSolid(LtAssembly h) {
    KitLock lock(kitMutex());
    AssemblyObj* a = asmOf(h);
    return a && !a->solids.empty() ? a->solids.front() : LtSessionPrim{};
}

LtAssembly LiViAssemblyGetFirstChild(LtAssembly h) {
    KitLock lock(kitMutex());
    AssemblyObj* a = asmOf(h);
    return a && !a->children.empty() ? a->children.front() : LtAssembly{};
}

// Siblings are found through the parent's child list, so a root has no next one and the walk ends
// with null.
LtAssembly LiViAssemblyGetNextChild(LtAssembly child) {
    KitLock lock(kitMutex());
    AssemblyObj* c = asmOf(child);
    if (!c) return {};
    AssemblyObj* p = asmOf(c->parent);
    if (!p) return {};
    auto it = std::find(p->children.begin(), p->children.end(), child);
    if (it == p->children.end() || ++it == p->children.end()) return {};
    return *it;
}

LtStatus LiViAssemblyGetBounds(LtAssembly h, LtBounds* bounds, u32 flags) {
    KitLock lock(kitMutex());
    AssemblyObj* a = asmOf(h);
    if (!a) return kLtStatusBadHandle;
    if (!bounds) return kLtStatusBadArgument;
    kitgeom::Aabb box;
    assemblyBounds(*a, (flags & kLiBoundsWithChildren) != 0, box);
    // Wraps the caller's array, so writeBounds fills it in place. With no geometry found it holds
    // zeros and the status is not found.
    LtData d = LtData::ofDoubles(bounds->data());
    return writeBounds(box, &d);
}

LtStatus kitAssemblyWorldPose(LtAssembly h, kitgeom::Transform* pose) {
    KitLock lock(kitMutex());
    if (!asmOf(h)) return kLtStatusBadHandle;
    // The axis travel of this assembly and of its ancestors is included. A null pose makes the
    // call a plain handle check.
    if (pose) *pose = assemblyWorld(h);
    return kLtStatusSuccess;
}

// ---- machine axes -----------------------------------------------------------------

namespace {

// Shared by both axis kinds; the callers hold the kit mutex. Creation does not move the assembly,
// and any bad argument gives a null handle.
LtMachineAxis createAxis(LtAssembly h, LtSessionPrim sp, bool linear, const LtPoint& origin,
                         const LtPoint& direction, double lower, double upper, double initial) {
    AssemblyObj* a = asmOf(h);
    if (!a) return {};
    // Infinite limits pass and mean no stop on that side, but NaN would make the range check
    // meaningless. initial is subtracted from the value on every pose, so it has to be finite.
    if (!finite3(origin) || !finite3(direction) || std::isnan(lower) || std::isnan(upper) ||
        !std::isfinite(initial) || lower > upper)
        return {};
    Vec3 dir = toVec(direction);
    if (kitgeom::lengthSq(dir) == 0) return {};
    auto obj = std::unique_ptr<MachineAxisObj>(new (std::nothrow) MachineAxisObj);
    if (!obj) return {};
    // Given in world terms; kept in the parent's frame so a parent's motion carries it.
    Transform toParent = assemblyWorld(a->parent).inverse();
    obj->assembly = h;
    obj->solid = sp;
    obj->linear = linear;
    obj->origin = toParent.applyPoint(toVec(origin));
    // Unit length makes the travel of a linear axis equal to its value: a direction of (0, 0, 5)
    // and a value 20 above initial move it by 20, not 100.
    obj->direction = kitgeom::normalized(toParent.applyVector(dir));
    obj->lower = lower;
    obj->upper = upper;
    obj->initial = initial;
    obj->value = initial;
    Transform local = assemblyLocal(*a);
    LtMachineAxis x = st().axes.add(std::move(obj));
    a = asmOf(h);
    // Joins at the end of the list, so the new axis is carried by those created before it.
    a->axes.push_back(x);
    // Keeps the local pose as it was before the axis joined. The new axis stands at its initial
    // value and adds no motion yet.
    a->base = axesMotion(*a).inverse() * local;
    return x;
}

}  // namespace

LtMachineAxis LiViLinearAxisCreate(LtAssembly a, LtSessionPrim sp, const LtPoint& direction, double lower,
                                   double upper, double initial) {
    KitLock lock(kitMutex());
    // The origin is a filler: a translation has no centre, and axisMotion does not read it for a
    // linear axis.
    return createAxis(a, sp, true, {0, 0, 0}, direction, lower, upper, initial);
}

LtMachineAxis LiViRotaryAxisCreate(LtAssembly a, LtSessionPrim sp, const LtPoint& origin,
                                   const LtPoint& direction, u32 flags, double lower, double upper,
                                   double initial) {
    KitLock lock(kitMutex());
    // Values and limits of a rotary axis are in degrees, as axisMotion passes them to
    // rotateAxisDeg.
    return createAxis(a, sp, false, origin, direction, lower, upper, initial);
}

// The assembly keeps the place the axis had brought it to; destroyAxis folds the travel into its
// base.
LtStatus LiViMachineAxisDestroy(LtMachineAxis x) {
    KitLock lock(kitMutex());
    if (!st().axes.get(x)) return kLtStatusBadHandle;
    destroyAxis(x);
    return kLtStatusSuccess;
}

namespace {

// Sets the axis value; poses are worked out from it on demand, so nothing else needs updating.
LtStatus axisTo(LtMachineAxis h, double value, bool placed) {
    KitLock lock(kitMutex());
    MachineAxisObj* x = st().axes.get(h);
    if (!x) return kLtStatusBadHandle;
    if (std::isnan(value)) return kLtStatusBadArgument;
    // With limits 0 to 500 a request for 620 stops at 500 and returns kLtStatusLimit: the axis has
    // moved, but not all the way. std::clamp needs lower <= upper, which createAxis ensures.
    double v = std::clamp(value, x->lower, x->upper);
    x->value = v;
    // A placing call also records where the axis was put; a plain move leaves that record as it
    // is.
    if (placed) {
        x->placed = true;
        x->placedAt = v;
    }
    return v == value ? kLtStatusSuccess : kLtStatusLimit;
}

}  // namespace

LtStatus LiViMachineAxisSetValue(LtMachineAxis h, double value) { return axisTo(h, value, true); }

LtStatus LiViMachineAxisMove(LtMachineAxis h, double value, u32 flags) { return axisTo(h, value, false); }

// Gives the value after clamping, which may differ from the one last asked for. A null output just
// tests the handle.
LtStatus LiViMachineAxisGetValue(LtMachineAxis h, double* value) {
    KitLock lock(kitMutex());
    MachineAxisObj* x = st().axes.get(h);
    if (!x) return kLtStatusBadHandle;
    if (value) *value = x->value;
    return kLtStatusSuccess;
}

}  // namespace ZemoKit
