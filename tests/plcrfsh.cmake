# PLC refresh declarations, symbol information, writers and the binding table
# (label plcrfsh). The end-to-end cases run both code backends and run
# build/bin/plcsim as its own process.
nx_add_test(PlcRfsh_test LABEL plcrfsh TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlcRfsh_decl_test.cpp ${CMAKE_CURRENT_LIST_DIR}/PlcRfsh_zip_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/PlcRfsh_info_test.cpp ${CMAKE_CURRENT_LIST_DIR}/PlcRfsh_e2e_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_compile_definitions(PlcRfsh_test PRIVATE NX_VARS_DATA="${CMAKE_CURRENT_LIST_DIR}/data/plc")
add_dependencies(PlcRfsh_test plcsim)
# The export case reads the built shared library with nm.
target_compile_definitions(PlcRfsh_test PRIVATE NX_COM_LIBRARY="$<TARGET_FILE:NxCom3x>")
add_dependencies(PlcRfsh_test NxCom3x)
