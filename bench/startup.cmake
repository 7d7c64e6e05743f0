# Echo over the UDP road against a raw UDP ping-pong in the same run.
nx_add_bench(Udp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Udp_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Udp_bench PRIVATE ${NX_WARNINGS})
add_dependencies(Udp_bench cnsim udprelay ZoVarozu)
