# nxreg: reads and writes shared variables by name.
add_executable(nxreg ${CMAKE_CURRENT_LIST_DIR}/nxreg.cpp)
target_compile_options(nxreg PRIVATE ${NX_WARNINGS})
target_link_libraries(nxreg PRIVATE nxcom_obj Threads::Threads)
