# Channels: a local memory read through a sync channel against a direct read
# of the same area in the same run.
nx_add_bench(Chan_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Chan_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Chan_bench PRIVATE ${NX_WARNINGS})
