# PLC refresh declarations: declaration plus stop of 20,000 elements (pauses
# off) against the resolution of the same names alone.
nx_add_bench(PlcRfsh_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlcRfsh_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(PlcRfsh_bench PRIVATE ${NX_WARNINGS})
