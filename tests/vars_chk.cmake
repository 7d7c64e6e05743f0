# Checksum of the retained variables, checksum files and board-variable
# start-up (label vars-chk). The multi-process cases run build/bin/nxreg and
# the remote save runs build/bin/cnsim.
nx_add_test(VarsChk_test LABEL vars-chk TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VarsChk_test.cpp ${CMAKE_CURRENT_LIST_DIR}/VarsChk_proc_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_compile_definitions(VarsChk_test PRIVATE NX_CHK_DATA="${CMAKE_CURRENT_LIST_DIR}/data/chk")
add_dependencies(VarsChk_test nxreg cnsim)

# The remote save against the CN stand-in's dispatcher, linked in-process
# with every service file of the stand-in (without its program and link).
file(GLOB nx_chk_cn CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/standins/cnsim_*.cpp)
list(REMOVE_ITEM nx_chk_cn ${CMAKE_SOURCE_DIR}/standins/cnsim_link.cpp ${CMAKE_SOURCE_DIR}/standins/cnsim_serial.cpp
     ${CMAKE_SOURCE_DIR}/standins/cnsim_services.cpp)
nx_add_test(VarsChkRemote_test LABEL vars-chk TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VarsChk_remote_test.cpp ${nx_chk_cn}
  LIBS nxcom_obj nxcom_internal)
target_include_directories(VarsChkRemote_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
target_compile_definitions(VarsChkRemote_test PRIVATE NX_CHK_DATA="${CMAKE_CURRENT_LIST_DIR}/data/chk")

# The remote save end to end: the channel server program over UDP to cnsim.
nx_add_test(VarsChkE2E_test LABEL vars-chk TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VarsChk_e2e_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(VarsChkE2E_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
target_compile_definitions(VarsChkE2E_test PRIVATE NX_CHK_DATA="${CMAKE_CURRENT_LIST_DIR}/data/chk")
add_dependencies(VarsChkE2E_test cnsim udprelay ZoVarozu RAVAVAD)
