# The run-length coder against memcpy, and an 8 MB file send over UDP at 0%
# and 1% loss against the stop-and-wait bound measured in the same run.
nx_add_bench(RemoteFs_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemoteFs_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(RemoteFs_bench PRIVATE ${NX_WARNINGS})
add_dependencies(RemoteFs_bench cnsim udprelay ZoVarozu)
