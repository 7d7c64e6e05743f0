# The I/O redirection table (label io): the reader as a pure function, the
# table check and queries in a started library, the table-check tool and the
# CN's table services.
nx_add_test(IoTable_test LABEL io
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IoTable_reader_test.cpp ${CMAKE_CURRENT_LIST_DIR}/IoTable_check_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/IoTable_ring_test.cpp
  LIBS nxcom_obj nxcom_internal nxhardware)
add_dependencies(IoTable_test nxiotab boardsim)

# The table queries of a process with a channel: against the CN stand-in's
# dispatcher in-process, and end to end through the channel server to cnsim
# --iotab over UDP.
file(GLOB nx_iotab_cn CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/standins/cnsim_*.cpp)
list(REMOVE_ITEM nx_iotab_cn ${CMAKE_SOURCE_DIR}/standins/cnsim_link.cpp ${CMAKE_SOURCE_DIR}/standins/cnsim_serial.cpp
     ${CMAKE_SOURCE_DIR}/standins/cnsim_services.cpp)
nx_add_test(IoTable_remote_test LABEL io TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IoTable_remote_test.cpp ${nx_iotab_cn}
  LIBS nxcom_obj nxcom_internal)
target_include_directories(IoTable_remote_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
add_dependencies(IoTable_remote_test cnsim udprelay ZoVarozu RAVAVAD)
