# The board protocol, the board model's mailbox and FPGA side, the user-mode
# board transports and the link over the simulated board (label board). The
# end-to-end cases run build/bin/boardsim, cnsim and nxprobe as processes.
nx_add_test(BoardProtocol_test LABEL board TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BoardProtocol_test.cpp
  LIBS nxhardware)
target_include_directories(BoardProtocol_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
nx_add_test(BoardTransport_test LABEL board TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BoardTransport_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(BoardTransport_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
nx_add_test(BoardLink_test LABEL board TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BoardLink_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(BoardLink_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(BoardLink_test boardsim cnsim nxprobe nxreg ZoVarozu RAVAVAD)
