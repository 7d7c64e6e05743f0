# Definitions from the CN (label vars-remote): nxreg over UDP against cnsim
# with the same, a different or a hostile definition text, and the reload of
# the definition files from the CN's folder.
nx_add_test(VarsRemote_test LABEL vars-remote TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VarsRemote_test.cpp
  LIBS nxcom_obj nxcom_internal)
add_dependencies(VarsRemote_test nxreg cnsim udprelay ZoVarozu RAVAVAD)
nx_add_test(VarsRemoteFetch_test LABEL vars-remote
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VarsRemoteFetch_test.cpp
  LIBS nxcom_obj nxcom_internal)
