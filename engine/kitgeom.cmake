# Geometry core of the simulation kit stand-in: meshes, primitives, STL,
# stored solids, AABB tree with clash and picking. Pure C++, no OpenGL.
add_library(zemokitgeom STATIC
  ${CMAKE_CURRENT_LIST_DIR}/kit/geom/KitGeomTypes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/geom/KitGeomBuild.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/geom/KitGeomClean.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/geom/KitGeomStl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/geom/KitGeomStored.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/geom/KitGeomTree.cpp
)
set_target_properties(zemokitgeom PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemokitgeom PUBLIC ${CMAKE_CURRENT_LIST_DIR}/kit/geom)
target_compile_features(zemokitgeom PUBLIC cxx_std_20)
target_compile_options(zemokitgeom PRIVATE ${NX_WARNINGS})
