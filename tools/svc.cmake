# nxsc: the service control tool (create, start, stop, delete, query, list,
# cleanup of the driver services of an NX_ROOT).
add_executable(nxsc ${CMAKE_CURRENT_LIST_DIR}/nxsc.cpp)
target_compile_options(nxsc PRIVATE ${NX_WARNINGS})
target_link_libraries(nxsc PRIVATE nxplatform Threads::Threads)
