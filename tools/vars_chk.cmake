# The CN stand-in's save of its checksummed variables (cnsim_chk.cpp, service
# 38), added to cnsim once its target exists (it is defined in another file).
function(nx_vars_chk_cnsim_sources)
  if(TARGET cnsim)
    target_sources(cnsim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cnsim_chk.cpp)
  endif()
endfunction()
cmake_language(DEFER CALL nx_vars_chk_cnsim_sources)
