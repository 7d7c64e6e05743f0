# The I/O table reader on 2,048 lines against a plain byte scan of the same text.
nx_add_bench(IoTable_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/IoTable_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(IoTable_bench PRIVATE ${NX_WARNINGS})
