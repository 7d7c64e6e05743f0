# Fuzz target of the data link's receive path: frame checks, version-1
# conversion and the engine's handling of whatever a peer sends.
nx_add_fuzz(DataLink_rx_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataLink_rx_fuzz.cpp LIBS nxcom_obj nxcom_internal)
