# Checksum of the retained variables, checksum files and board-variable
# start-up (label vars-chk). The multi-process cases run build/bin/nxreg and
# the remote save runs build/bin/cnsim.
nx_add_test(VarsChk_test LABEL vars-chk TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VarsChk_test.cpp ${CMAKE_CURRENT_LIST_DIR}/VarsChk_proc_test.cpp
  LIBS nxcom_obj)
target_compile_definitions(VarsChk_test PRIVATE NX_CHK_DATA="${CMAKE_CURRENT_LIST_DIR}/data/chk")
add_dependencies(VarsChk_test nxreg cnsim)

# The remote save against the CN stand-in's dispatcher, linked in-process.
nx_add_test(VarsChkRemote_test LABEL vars-chk TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VarsChk_remote_test.cpp
          ${CMAKE_SOURCE_DIR}/tools/cnsim_kras.cpp ${CMAKE_SOURCE_DIR}/tools/cnsim_mem.cpp
          ${CMAKE_SOURCE_DIR}/tools/cnsim_fs.cpp ${CMAKE_SOURCE_DIR}/tools/cnsim_flash.cpp
          ${CMAKE_SOURCE_DIR}/tools/cnsim_chk.cpp
  LIBS nxcom_obj)
target_include_directories(VarsChkRemote_test PRIVATE ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(VarsChkRemote_test PRIVATE NX_CHK_DATA="${CMAKE_CURRENT_LIST_DIR}/data/chk")
