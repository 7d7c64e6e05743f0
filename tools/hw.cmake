# boardsim: the board simulator (window, I/O ring, LRB registers).
add_library(boardsim_ring STATIC ${CMAKE_CURRENT_LIST_DIR}/boardsim_ring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/boardsim_mailbox.cpp ${CMAKE_CURRENT_LIST_DIR}/boardsim_fpga.cpp)
target_include_directories(boardsim_ring PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(boardsim_ring PRIVATE ${NX_WARNINGS})
target_link_libraries(boardsim_ring PUBLIC nxhardware)

add_executable(boardsim ${CMAKE_CURRENT_LIST_DIR}/boardsim.cpp)
target_compile_options(boardsim PRIVATE ${NX_WARNINGS})
target_link_libraries(boardsim PRIVATE boardsim_ring nxhardware Threads::Threads)
