# Register API benchmarks: local dword read and write (plain and CHKSUM), PLC
# slow and fast read, against a raw load/store and an uncontended global lock.
nx_add_bench(Reg_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Reg_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Reg_bench PRIVATE ${NX_WARNINGS})
target_compile_definitions(Reg_bench PRIVATE NX_REG_DEF="${CMAKE_SOURCE_DIR}/tests/data/regapi/mach.def")
