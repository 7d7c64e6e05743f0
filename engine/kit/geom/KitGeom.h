// KitGeom.h - the geometry core of the simulation kit stand-in, in one include:
// value types (KitGeomTypes.h), primitive builders and mesh helpers
// (KitGeomBuild.h), STL and stored-solid files (KitGeomIo.h), and the AABB
// tree with clash, picking and containment queries (KitGeomTree.h).
//
// Who calls it: the kit's system layer (engine/kit/) and the stock model. It
// holds no handles, no global state and no OpenGL.
#pragma once

#include "KitGeomBuild.h"
#include "KitGeomIo.h"
#include "KitGeomTree.h"
#include "KitGeomTypes.h"
