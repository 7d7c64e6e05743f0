# zgview: the view side's test host (a box on the gradient, a JPEG screenshot,
# the stock as STL).
add_executable(zgview ${CMAKE_CURRENT_LIST_DIR}/zgview.cpp)
target_link_libraries(zgview PRIVATE zemoview zemorender)
target_compile_options(zgview PRIVATE ${NX_WARNINGS})
