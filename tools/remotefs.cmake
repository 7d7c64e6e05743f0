# Remote files and flash on the CN:
#   nxfile   put, get, list, sendtree, recvtree between the PC and the CN
#   nxflash  info, erase, program, read of the CN's flash
# and the CN stand-in's file-system and flash services, added to cnsim once
# its target exists (it is defined in another file of this folder).
add_executable(nxfile ${CMAKE_CURRENT_LIST_DIR}/nxfile.cpp)
target_compile_options(nxfile PRIVATE ${NX_WARNINGS})
target_link_libraries(nxfile PRIVATE nxcom_obj Threads::Threads)

add_executable(nxflash ${CMAKE_CURRENT_LIST_DIR}/nxflash.cpp)
target_compile_options(nxflash PRIVATE ${NX_WARNINGS})
target_link_libraries(nxflash PRIVATE nxcom_obj Threads::Threads)

function(nx_remotefs_cnsim_sources)
  target_sources(cnsim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cnsim_fs.cpp ${CMAKE_CURRENT_LIST_DIR}/cnsim_flash.cpp)
endfunction()
cmake_language(DEFER CALL nx_remotefs_cnsim_sources)
