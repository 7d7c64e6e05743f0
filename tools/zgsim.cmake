# zgsim: the simulation host (machine folder, cycle script, stocks, screenshots).
add_library(zgsim_script STATIC ${CMAKE_CURRENT_LIST_DIR}/zgsim_script.cpp)
target_include_directories(zgsim_script PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zgsim_script PUBLIC zemomem)
target_compile_options(zgsim_script PRIVATE ${NX_WARNINGS})

# Loading a machine folder and playing a script on an engine (zgsim and the
# view benchmarks).
add_library(zgsim_machine STATIC ${CMAKE_CURRENT_LIST_DIR}/zgsim_machine.cpp)
target_include_directories(zgsim_machine PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zgsim_machine PUBLIC zgsim_script zemoview)
target_compile_options(zgsim_machine PRIVATE ${NX_WARNINGS})

add_executable(zgsim ${CMAKE_CURRENT_LIST_DIR}/zgsim.cpp)
target_link_libraries(zgsim PRIVATE zgsim_machine zemoview zemorender)
target_compile_options(zgsim PRIVATE ${NX_WARNINGS})
