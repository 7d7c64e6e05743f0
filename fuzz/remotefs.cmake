# Fuzz targets of the remote file system and flash: the run-length coder, the
# clients' reply checks (behind a scripted link) and the CN stand-in's services.
nx_add_fuzz(RemoteFs_coder_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemoteFs_coder_fuzz.cpp LIBS nxcom_obj nxcom_internal)
nx_add_fuzz(RemoteFs_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemoteFs_reply_fuzz.cpp LIBS nxcom_obj nxcom_internal)
nx_add_fuzz(RemoteFs_cnsim_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemoteFs_cnsim_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/standins/cnsim_fs.cpp ${CMAKE_SOURCE_DIR}/standins/cnsim_flash.cpp LIBS nxcom_obj nxcom_internal)
target_include_directories(RemoteFs_cnsim_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/standins)
