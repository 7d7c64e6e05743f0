# Library start-up and shut-down (label startup) and the road over UDP with the
# CN stand-in and the lossy relay (label udp). The process cases spawn nxprobe,
# cnsim and udprelay from the bin folder; the library starts ZoVarozu.exe and
# RAVAVAD.EXE from there.
nx_add_test(Startup_test LABEL startup TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Startup_test.cpp LIBS nxcom_obj nxcom_internal)
add_dependencies(Startup_test nxprobe cnsim udprelay ZoVarozu RAVAVAD)

nx_add_test(Udp_test LABEL udp TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Udp_test.cpp LIBS nxcom_obj nxcom_internal)
add_dependencies(Udp_test nxprobe cnsim udprelay ZoVarozu RAVAVAD)
