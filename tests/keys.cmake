# The operator-panel keys, the keyboard driver, fast inputs and the user ISR
# library (label keys).
nx_add_test(KeysBoard_test LABEL keys TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeysBoard_test.cpp
  LIBS boardsim_ring nxhardware)
target_include_directories(KeysBoard_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# The test user ISR libraries: good, wrong version, no start-up entry point,
# failing start-up, no version entry point.
foreach(lib good version noinit initfail noversion)
  add_library(keys_isr_${lib} MODULE ${CMAKE_CURRENT_LIST_DIR}/keys_isr/isr_${lib}.cpp)
  target_compile_options(keys_isr_${lib} PRIVATE ${NX_WARNINGS})
  set_target_properties(keys_isr_${lib} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/keys_isr)
endforeach()

nx_add_test(KeysFastinp_test LABEL keys TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeysFastinp_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(KeysFastinp_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(KeysFastinp_test PRIVATE
  ISR_GOOD="$<TARGET_FILE:keys_isr_good>" ISR_VERSION="$<TARGET_FILE:keys_isr_version>"
  ISR_NOINIT="$<TARGET_FILE:keys_isr_noinit>" ISR_INITFAIL="$<TARGET_FILE:keys_isr_initfail>"
  ISR_NOVERSION="$<TARGET_FILE:keys_isr_noversion>")
add_dependencies(KeysFastinp_test keys_isr_good keys_isr_version keys_isr_noinit keys_isr_initfail keys_isr_noversion)

# The keyboard driver image of the build in the in-process bed.
nx_add_test(KeysDriver_test LABEL keys TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeysDriver_test.cpp
  LIBS boardsim_ring nxhardware)
nx_kernel_host(KeysDriver_test)
target_include_directories(KeysDriver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(KeysDriver_test NxKbd_sys)

# The key queries and the keyboard device: forms, the memory-key device, and
# on the NT road NxKbd.sys run by nxdrvhost through the service control
# manager over the case's own board window.
nx_add_test(KeysSoftkey_test LABEL keys TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeysSoftkey_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(KeysSoftkey_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/Kernel)
add_dependencies(KeysSoftkey_test nxdrvhost NxKbd_sys)

# End to end: boardsim, nxkeys and the driver host it starts, as processes.
nx_add_test(KeysTool_test LABEL keys TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeysTool_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(KeysTool_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/Kernel)
add_dependencies(KeysTool_test nxkeys boardsim nxdrvhost NxKbd_sys)

# The key rows from the CN's READ_SOFTKEY service, against the CN stand-in's
# service dispatcher in-process.
file(GLOB nx_keys_cn CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/standins/cnsim_*.cpp)
list(REMOVE_ITEM nx_keys_cn ${CMAKE_SOURCE_DIR}/standins/cnsim_link.cpp ${CMAKE_SOURCE_DIR}/standins/cnsim_serial.cpp
     ${CMAKE_SOURCE_DIR}/standins/cnsim_services.cpp)
nx_add_test(KeysRemote_test LABEL keys TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeysRemote_test.cpp ${nx_keys_cn}
  LIBS nxcom_obj nxcom_internal)
target_include_directories(KeysRemote_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/standins)
