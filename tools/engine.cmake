# Engine tools: zgprobe, the kit start-up probe.
add_executable(zgprobe ${CMAKE_CURRENT_LIST_DIR}/zgprobe.cpp)
target_link_libraries(zgprobe PRIVATE zemogph_core)
target_compile_options(zgprobe PRIVATE ${NX_WARNINGS})
