# Geometry core of the simulation kit: primitives, transforms, cleaning,
# STL and stored solids, clash and picking.
nx_add_test(KitGeom_test LABEL engine-kit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitGeomPrim_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/KitGeomIo_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/KitGeomClash_test.cpp
  LIBS zemokitgeom)
