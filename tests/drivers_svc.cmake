# Device handles, the service control manager, driver installation and the
# board link through the NxCom driver (label drivers). nxstubhost stands in
# for the driver host where a test needs a host that misbehaves on purpose;
# the end-to-end cases run the real nxdrvhost with NxCom.sys, boardsim, cnsim
# and the library's tools as processes.
add_executable(nxstubhost ${CMAKE_CURRENT_LIST_DIR}/DriversSvcStubHost_test.cpp)
target_compile_options(nxstubhost PRIVATE ${NX_WARNINGS})
target_include_directories(nxstubhost PRIVATE ${CMAKE_SOURCE_DIR}/Kernel)
target_link_libraries(nxstubhost PRIVATE nxplatform Threads::Threads)

nx_add_test(DriversSvcDevice_test LABEL drivers TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriversSvcDevice_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(DriversSvcDevice_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/Kernel)

nx_add_test(DriversSvcControl_test LABEL drivers TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriversSvcControl_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(DriversSvcControl_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/Kernel)
add_dependencies(DriversSvcControl_test nxstubhost nxsc)

# End to end through the real driver host: the board link over NxCom.sys and
# boardsim's mailbox to cnsim, and a driver whose DriverEntry fails.
if(COMMAND nx_add_driver AND TARGET nxdrvhost)
  nx_add_driver(DriversSvcFail SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriversSvcFailImage_test.cpp)
  nx_add_test(DriversSvcLink_test LABEL drivers TIMEOUT 240
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DriversSvcLink_test.cpp
    LIBS nxcom_obj nxcom_internal)
  target_include_directories(DriversSvcLink_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/Kernel)
  add_dependencies(DriversSvcLink_test DriversSvcFail_sys nxdrvhost NxCom_sys nxsc boardsim cnsim nxprobe nxreg
                   ZoVarozu RAVAVAD)
endif()
