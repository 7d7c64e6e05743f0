# Register API: local memory access, user, structure-path, RF_ and PLC calls
# (label regapi). The export-list case reads the built shared library; the
# two-process cases run build/bin/nxreg.
nx_add_test(Reg_test LABEL regapi TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Reg_api_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Reg_mem_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_compile_definitions(Reg_test PRIVATE NX_VARS_DATA="${CMAKE_CURRENT_LIST_DIR}/data/regapi"
  NX_COM_LIBRARY="$<TARGET_FILE:NxCom3x>")
target_link_libraries(Reg_test PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(Reg_test nxreg NxCom3x)
