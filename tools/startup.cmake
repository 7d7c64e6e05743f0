# Start-up stand-ins and the UDP tools:
#   ZoVarozu.exe  channel server stand-in (started by the library)
#   RAVAVAD.EXE   LRB refresh server stand-in
#   cnsim         the CN stand-in (data-link engine over UDP, channel server side)
#   udprelay      lossy UDP relay and raw UDP echo
add_executable(ZoVarozu ${CMAKE_CURRENT_LIST_DIR}/ZoVarozu.cpp)
set_target_properties(ZoVarozu PROPERTIES OUTPUT_NAME ZoVarozu SUFFIX ".exe")
target_compile_options(ZoVarozu PRIVATE ${NX_WARNINGS})
target_link_libraries(ZoVarozu PRIVATE nxcom_obj Threads::Threads)

add_executable(RAVAVAD ${CMAKE_CURRENT_LIST_DIR}/RAVAVAD.cpp)
set_target_properties(RAVAVAD PROPERTIES OUTPUT_NAME RAVAVAD SUFFIX ".EXE")
target_compile_options(RAVAVAD PRIVATE ${NX_WARNINGS})
target_link_libraries(RAVAVAD PRIVATE nxcom_obj Threads::Threads)

add_executable(cnsim ${CMAKE_CURRENT_LIST_DIR}/cnsim.cpp ${CMAKE_CURRENT_LIST_DIR}/cnsim_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cnsim_services.cpp)
target_compile_options(cnsim PRIVATE ${NX_WARNINGS})
target_link_libraries(cnsim PRIVATE nxcom_obj Threads::Threads)

add_executable(udprelay ${CMAKE_CURRENT_LIST_DIR}/udprelay.cpp)
target_compile_options(udprelay PRIVATE ${NX_WARNINGS})
target_link_libraries(udprelay PRIVATE Threads::Threads)
