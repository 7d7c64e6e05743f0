# Refresh code generator benchmarks: scattered dwords (ns per element) and
# merged runs (MB/s) for generated code, interpreter and a hand-written loop
# against memcpy of the whole image, and generation of 10,000 runs.
nx_add_bench(Gencode_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Gencode_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Gencode_bench PRIVATE ${NX_WARNINGS})
