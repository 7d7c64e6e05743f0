# View benchmarks: engine render of 200k triangles against a bare draw, JPEG writing.
nx_add_bench(View_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/View_bench.cpp LIBS zemoview zemorender)
target_compile_options(View_bench PRIVATE ${NX_WARNINGS})
