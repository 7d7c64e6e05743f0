# The kernel stand-in, the NxCom driver in the in-process bed and the driver
# host end to end (label drivers). The bed loads build/bin/NxCom.sys; the
# host cases run nxdrvhost, boardsim and cnsim as processes.
nx_add_test(DriversKernel_test LABEL drivers TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriversKernel_test.cpp
  LIBS nxhardware)
nx_kernel_host(DriversKernel_test)

nx_add_test(DriversNxCom_test LABEL drivers TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriversNxCom_test.cpp
  LIBS nxhardware)
nx_kernel_host(DriversNxCom_test)
target_include_directories(DriversNxCom_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(DriversNxCom_test NxCom_sys)

nx_add_test(DriversHost_test LABEL drivers TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriversHost_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(DriversHost_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/Kernel)
add_dependencies(DriversHost_test nxdrvhost NxCom_sys boardsim cnsim)
