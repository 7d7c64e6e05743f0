# Board benchmarks: an FPGA command in the board model against one plain
# register read, and an echo round trip over the mailbox against a raw
# shared-memory ping-pong, in the same run.
nx_add_bench(Board_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Board_bench.cpp LIBS nxhardware)
target_compile_options(Board_bench PRIVATE ${NX_WARNINGS})
