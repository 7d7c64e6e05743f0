# nxiotab: checks an I/O redirection table file and reports every bad line
# with its code and line number.
add_executable(nxiotab ${CMAKE_CURRENT_LIST_DIR}/nxiotab.cpp)
target_compile_options(nxiotab PRIVATE ${NX_WARNINGS})
target_link_libraries(nxiotab PRIVATE nxcom_obj Threads::Threads)
