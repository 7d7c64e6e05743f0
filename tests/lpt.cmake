# The parallel-port link (label lpt): the byte protocol over in-memory ports,
# the library's parallel transport over the simulated ports, and the link end
# to end with the CN stand-in's parallel side in its own process.
nx_add_test(LptProtocol_test LABEL lpt TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LptProtocol_test.cpp
  LIBS nxhardware)
target_include_directories(LptProtocol_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
nx_add_test(LptTransport_test LABEL lpt TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LptTransport_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(LptTransport_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
nx_add_test(LptLink_test LABEL lpt TIMEOUT 400
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LptLink_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_include_directories(LptLink_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(LptLink_test boardsim cnsim nxprobe nxreg ZoVarozu RAVAVAD)
