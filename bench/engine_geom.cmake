# Geometry core of the simulation kit: tool creation, STL reading against a
# plain sequential read of the same file, pair clash.
nx_add_bench(KitGeom_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitGeom_bench.cpp LIBS zemokitgeom)
target_compile_options(KitGeom_bench PRIVATE ${NX_WARNINGS})
