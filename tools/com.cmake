# nxprobe: drives the shared area, lock, pool and ports for tests and demos.
add_executable(nxprobe ${CMAKE_CURRENT_LIST_DIR}/nxprobe.cpp)
target_compile_options(nxprobe PRIVATE ${NX_WARNINGS})
target_link_libraries(nxprobe PRIVATE nxcom_obj Threads::Threads)
