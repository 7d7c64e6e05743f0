# Channels, the local memory server and block transfer on channels (label
# channels). The two-process cases spawn build/bin/nxprobe; the data-link cases
# run against a scripted peer installed through the data-link seam.
nx_add_test(Chan_test LABEL channels TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Chan_local_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Chan_peer_test.cpp
  LIBS nxcom_obj nxcom_internal)
add_dependencies(Chan_test nxprobe)
