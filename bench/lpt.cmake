# Parallel-link benchmark: an echo round trip over the nibble handshake of the
# simulated port against the same round trip over the dual-port mailbox, and
# one port-cell read, in the same run.
nx_add_bench(Lpt_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Lpt_bench.cpp LIBS nxhardware)
target_compile_options(Lpt_bench PRIVATE ${NX_WARNINGS})
