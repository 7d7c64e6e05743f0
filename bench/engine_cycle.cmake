# Simulation cycle benchmarks: an idle cycle of 100 solids / 150k triangles
# against a bare draw of the same scene; a moving cycle with 3 axes, one tool
# cutting and 100 clash solids, with the kit's cut step and an eager surface
# as references.
nx_add_bench(Sim_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Sim_bench.cpp LIBS zemoview zemorender)
target_compile_options(Sim_bench PRIVATE ${NX_WARNINGS})
