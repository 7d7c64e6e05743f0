# The CN stand-in's remote services on channel 0 (cnsim_kras.cpp), added to
# cnsim once its target exists (it is defined in another file here).
function(nx_cn_services_cnsim_sources)
  target_sources(cnsim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cnsim_kras.cpp)
endfunction()
cmake_language(DEFER CALL nx_cn_services_cnsim_sources)
