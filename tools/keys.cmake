# The operator-panel side of the board simulator (key matrix, analog
# converter timing, memory-key device), added to boardsim's parts once their
# target exists (it is defined in another file here); nxkeys, which prints
# the key rows, key values and analog samples the library reads.
function(nx_keys_boardsim_sources)
  if(TARGET boardsim_ring)
    target_sources(boardsim_ring PRIVATE ${CMAKE_CURRENT_LIST_DIR}/boardsim_keys.cpp)
  endif()
endfunction()
cmake_language(DEFER CALL nx_keys_boardsim_sources)

add_executable(nxkeys ${CMAKE_CURRENT_LIST_DIR}/nxkeys.cpp)
target_compile_options(nxkeys PRIVATE ${NX_WARNINGS})
target_link_libraries(nxkeys PRIVATE nxcom_obj Threads::Threads)
