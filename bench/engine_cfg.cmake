# Machine configuration: loading a 10,000-line file against reading and
# decoding it only; FindNodeWithName over 5,000 nodes against a flat scan.
nx_add_bench(CfgLoad_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/CfgLoad_bench.cpp LIBS zemocfg)
target_compile_options(CfgLoad_bench PRIVATE ${NX_WARNINGS})
