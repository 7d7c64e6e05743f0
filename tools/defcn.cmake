# nxdefcn: compiles a definition file and prints the database.
add_executable(nxdefcn ${CMAKE_CURRENT_LIST_DIR}/nxdefcn.cpp)
target_compile_options(nxdefcn PRIVATE ${NX_WARNINGS})
target_link_libraries(nxdefcn PRIVATE nxcom_obj Threads::Threads)
