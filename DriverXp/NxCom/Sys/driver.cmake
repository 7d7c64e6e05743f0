# NxCom.sys: the board link driver (FPGA mailbox, dual-port mailbox,
# parallel port), on the kernel stand-in.
nx_add_driver(NxCom
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NxCom.cpp ${CMAKE_CURRENT_LIST_DIR}/NxCom_link.cpp
  LIBS nxhardware)
