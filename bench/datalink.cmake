# Data link: CRC against memcpy, one engine step, two-engine throughput against
# the window/round-trip bound.
nx_add_bench(DataLink_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataLink_bench.cpp LIBS nxcom_obj nxcom_internal)
target_include_directories(DataLink_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(DataLink_bench PRIVATE ${NX_WARNINGS})
