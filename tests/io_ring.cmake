# I/O ring refresh, direct and fast I/O, the simulated board (label io). The
# ring cases run build/bin/boardsim as their own process.
nx_add_test(IoRing_test LABEL io TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IoRing_test.cpp ${CMAKE_CURRENT_LIST_DIR}/IoRing_alloc_test.cpp
  LIBS nxcom_obj nxcom_internal)
add_dependencies(IoRing_test boardsim)
nx_add_test(IoDirect_test LABEL io TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IoDirect_test.cpp
  LIBS nxcom_obj nxcom_internal)
add_dependencies(IoDirect_test boardsim)
