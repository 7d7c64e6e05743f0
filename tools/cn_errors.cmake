# nxerr: the text and the exit flag of result codes.
add_executable(nxerr ${CMAKE_CURRENT_LIST_DIR}/nxerr.cpp)
target_compile_options(nxerr PRIVATE ${NX_WARNINGS})
target_link_libraries(nxerr PRIVATE nxcom_obj Threads::Threads)

# The CN stand-in's slot counter of the system-error ring (opcode 7), added to
# cnsim once its target exists (it is defined in another file here).
function(nx_cn_errors_cnsim_sources)
  target_sources(cnsim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cnsim_syserr.cpp)
endfunction()
cmake_language(DEFER CALL nx_cn_errors_cnsim_sources)
