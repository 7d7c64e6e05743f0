# Fuzz targets of the CN's remote services: the client's check of a reply and
# the CN stand-in's service dispatcher (with its control commands).
nx_add_fuzz(Kras_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Kras_reply_fuzz.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Kras_reply_fuzz PRIVATE ${NX_WARNINGS})
file(GLOB nx_svc_cn_fuzz CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/standins/cnsim_*.cpp)
list(REMOVE_ITEM nx_svc_cn_fuzz ${CMAKE_SOURCE_DIR}/standins/cnsim_link.cpp ${CMAKE_SOURCE_DIR}/standins/cnsim_serial.cpp
     ${CMAKE_SOURCE_DIR}/standins/cnsim_services.cpp)
nx_add_fuzz(Kras_cnsim_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Kras_cnsim_fuzz.cpp ${nx_svc_cn_fuzz} LIBS nxcom_obj nxcom_internal)
target_include_directories(Kras_cnsim_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/standins)
target_compile_options(Kras_cnsim_fuzz PRIVATE ${NX_WARNINGS})
