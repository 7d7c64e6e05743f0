# nxiotab: checks an I/O redirection table file and reports every bad line
# with its code and line number.
add_executable(nxiotab ${CMAKE_CURRENT_LIST_DIR}/nxiotab.cpp)
target_compile_options(nxiotab PRIVATE ${NX_WARNINGS})
target_link_libraries(nxiotab PRIVATE nxcom_obj Threads::Threads)

# The CN stand-in's I/O table services (cnsim --iotab), added to cnsim once
# its target exists (it is defined in another file of this folder).
function(nx_iotab_cnsim_sources)
  if(TARGET cnsim)
    target_sources(cnsim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cnsim_iotab.cpp)
  endif()
endfunction()
cmake_language(DEFER CALL nx_iotab_cnsim_sources)
