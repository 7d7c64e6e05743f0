# Checksum of the retained variables, checksum files and board-variable
# start-up (label vars-chk). The multi-process cases run build/bin/nxreg and
# the remote save runs build/bin/cnsim.
nx_add_test(VarsChk_test LABEL vars-chk TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VarsChk_test.cpp ${CMAKE_CURRENT_LIST_DIR}/VarsChk_proc_test.cpp
  LIBS nxcom_obj)
target_compile_definitions(VarsChk_test PRIVATE NX_CHK_DATA="${CMAKE_CURRENT_LIST_DIR}/data/chk")
add_dependencies(VarsChk_test nxreg cnsim)
