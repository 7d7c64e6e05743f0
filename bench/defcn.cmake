# Definition database benchmarks (compile against gcc -fsyntax-only, lookups).
nx_add_bench(Defcn_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Defcn_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Defcn_bench PRIVATE ${NX_WARNINGS})
