# The CN's remote services (label cn-services): every service call against the
# CN stand-in's dispatcher in-process behind a scripted link (table of calls,
# local answers, reply checks, link reset under a request, freeze re-entrancy,
# format), and end to end through the channel server program to cnsim over UDP
# (chunked transfers, a simulated CN reset, a format against a silent CN).
# Every service file of the CN stand-in (each module adds its own), without
# its program, link and transports.
file(GLOB nx_svc_cn CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/standins/cnsim_*.cpp)
list(REMOVE_ITEM nx_svc_cn ${CMAKE_SOURCE_DIR}/standins/cnsim_link.cpp ${CMAKE_SOURCE_DIR}/standins/cnsim_serial.cpp
     ${CMAKE_SOURCE_DIR}/standins/cnsim_services.cpp)
nx_add_test(Kras_test LABEL cn-services TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Kras_calls_test.cpp ${nx_svc_cn}
  LIBS nxcom_obj nxcom_internal)
target_include_directories(Kras_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
target_compile_definitions(Kras_test PRIVATE NX_COM_LIBRARY="$<TARGET_FILE:NxCom3x>")
add_dependencies(Kras_test NxCom3x)

nx_add_test(Kras_e2e_test LABEL cn-services TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Kras_e2e_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(Kras_e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
add_dependencies(Kras_e2e_test cnsim udprelay ZoVarozu RAVAVAD)
