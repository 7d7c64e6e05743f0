# The CN stand-in's memory image and memory service (channels 41-59) and its
# definition services (8 and 41 on channel 0), added
# to cnsim once its target exists (it is defined in another file here).
function(nx_remmem_cnsim_sources)
  target_sources(cnsim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cnsim_mem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cnsim_defcn.cpp)
endfunction()
cmake_language(DEFER CALL nx_remmem_cnsim_sources)
