# PLC symbol texts: symbol and path information over the PLC fixture definition.
nx_add_fuzz(PlcRfsh_info_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlcRfsh_info_fuzz.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(PlcRfsh_info_fuzz PRIVATE ${NX_WARNINGS})
target_compile_definitions(PlcRfsh_info_fuzz PRIVATE NX_PLC_FUZZ_DEF="${CMAKE_SOURCE_DIR}/tests/data/plc/plc.def")
