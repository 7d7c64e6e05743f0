# Remote memory (label remmem): codec, synchronous clients and asynchronous
# register calls against the CN stand-in's memory service in-process.
nx_add_test(RemMem_test LABEL remmem TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemMem_test.cpp ${CMAKE_SOURCE_DIR}/standins/cnsim_mem.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(RemMem_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
target_compile_definitions(RemMem_test PRIVATE NX_COM_LIBRARY="$<TARGET_FILE:NxCom3x>")
add_dependencies(RemMem_test NxCom3x)
# End to end over UDP: this process starts the library against cnsim (and
# udprelay), the channel server program started by the library.
nx_add_test(RemMemUdp_test LABEL remmem TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemMemUdp_test.cpp
  LIBS nxcom_obj nxcom_internal)
add_dependencies(RemMemUdp_test cnsim udprelay ZoVarozu RAVAVAD)
# The serial road's test also reads a CN variable by name with nxreg.
function(nx_remmem_serial_deps)
  if(TARGET Serial_e2e_test)
    add_dependencies(Serial_e2e_test nxreg)
  endif()
endfunction()
cmake_language(DEFER CALL nx_remmem_serial_deps)
