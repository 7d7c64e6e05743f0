# plcsim: a stand-in of the PLC runtime that binds every name of the binding
# table, declares variables and checks the refresh copies.
add_executable(plcsim ${CMAKE_CURRENT_LIST_DIR}/plcsim.cpp)
target_compile_options(plcsim PRIVATE ${NX_WARNINGS})
target_link_libraries(plcsim PRIVATE nxcom_obj Threads::Threads)
