# Stock model benchmarks (cut, raster ratio, re-mesh, components, export).
nx_add_bench(KitStock_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitStock_bench.cpp LIBS zemokitstock)
target_compile_options(KitStock_bench PRIVATE ${NX_WARNINGS})
