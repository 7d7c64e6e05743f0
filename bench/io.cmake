# I/O refresh benchmarks: a refresh pass over 2,048 rows and the direct and
# fast reads, against one ring transaction through the board accessors alone.
nx_add_bench(Io_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Io_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Io_bench PRIVATE ${NX_WARNINGS})
