# The serial transport's receiver against a scripted port (label serial): a
# stale end-byte report must not purge a frame that arrived meanwhile.
nx_add_test(DataLink_serialrx_test LABEL serial TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataLink_serialrx_test.cpp LIBS nxcom_obj nxcom_internal)
