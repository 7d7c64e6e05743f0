# zgcfg: prints and checks a machine configuration file.
add_executable(zgcfg ${CMAKE_CURRENT_LIST_DIR}/zgcfg.cpp)
target_link_libraries(zgcfg PRIVATE zemocfg)
target_compile_options(zgcfg PRIVATE ${NX_WARNINGS})
