# nxerr: the text and the exit flag of result codes.
add_executable(nxerr ${CMAKE_CURRENT_LIST_DIR}/nxerr.cpp)
target_compile_options(nxerr PRIVATE ${NX_WARNINGS})
target_link_libraries(nxerr PRIVATE nxcom_obj Threads::Threads)
