# Fuzz target of the NxCom driver in the kernel stand-in: random request
# sequences and mailbox states against each board (the driver linked in).
nx_add_fuzz(Drivers_nxcom_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Drivers_nxcom_fuzz.cpp
  LIBS NxCom_drvobj nxkernel nxhardware)
target_compile_options(Drivers_nxcom_fuzz PRIVATE ${NX_WARNINGS})
target_include_directories(Drivers_nxcom_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Kernel)
