# The CN stand-in's side of the parallel link (cnsim --lpt-link), added to
# cnsim once its target exists (it is defined in another file here).
function(nx_lpt_add_cnsim_source)
  if(TARGET cnsim)
    target_sources(cnsim PRIVATE ${CMAKE_SOURCE_DIR}/tools/cnsim_lpt.cpp)
  endif()
endfunction()
cmake_language(DEFER CALL nx_lpt_add_cnsim_source)
