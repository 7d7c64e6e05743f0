# zgsim: the simulation host (machine folder, cycle script, stocks, screenshots).
add_library(zgsim_script STATIC ${CMAKE_CURRENT_LIST_DIR}/zgsim_script.cpp)
target_include_directories(zgsim_script PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zgsim_script PUBLIC zemomem)
target_compile_options(zgsim_script PRIVATE ${NX_WARNINGS})

add_executable(zgsim ${CMAKE_CURRENT_LIST_DIR}/zgsim.cpp)
target_link_libraries(zgsim PRIVATE zgsim_script zemoview zemorender)
target_compile_options(zgsim PRIVATE ${NX_WARNINGS})
