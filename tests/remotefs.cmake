# Remote file system, file and tree copy (label remote-fs) and flash
# programming (label flash): the clients against the CN stand-in's services
# in-process behind a scripted link, the coder, and the whole road through
# udprelay to cnsim with nxfile and nxflash as separate processes.
set(nx_rfs_cn ${CMAKE_SOURCE_DIR}/standins/cnsim_fs.cpp ${CMAKE_SOURCE_DIR}/standins/cnsim_flash.cpp)
nx_add_test(RemoteFs_test LABEL remote-fs TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemoteFs_coder_test.cpp ${CMAKE_CURRENT_LIST_DIR}/RemoteFs_client_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/RemoteFs_copy_test.cpp ${CMAKE_CURRENT_LIST_DIR}/RemoteFs_e2e_test.cpp
          ${nx_rfs_cn}
  LIBS nxcom_obj nxcom_internal)
target_include_directories(RemoteFs_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
add_dependencies(RemoteFs_test cnsim udprelay ZoVarozu RAVAVAD nxfile)

nx_add_test(Flash_test LABEL flash TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Flash_test.cpp ${nx_rfs_cn}
  LIBS nxcom_obj nxcom_internal)
target_include_directories(Flash_test PRIVATE ${CMAKE_SOURCE_DIR}/standins)
add_dependencies(Flash_test cnsim udprelay ZoVarozu RAVAVAD nxflash)
