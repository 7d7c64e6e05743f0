# Fuzz targets of the serial line's outside input: the unframer (bytes from
# the line, with a round trip of every frame it offers) and the modem file.
nx_add_fuzz(Serial_unframe_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Serial_unframe_fuzz.cpp LIBS nxcom_obj nxcom_internal)
nx_add_fuzz(Serial_modemfile_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Serial_modemfile_fuzz.cpp LIBS nxcom_obj nxcom_internal)
