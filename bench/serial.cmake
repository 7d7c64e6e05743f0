# The serial framing codec against memcpy, and data over a serial link on a
# pseudo-terminal to cnsim against a raw pseudo-terminal ping-pong.
nx_add_bench(Serial_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Serial_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Serial_bench PRIVATE ${NX_WARNINGS})
add_dependencies(Serial_bench cnsim ZoVarozu)
