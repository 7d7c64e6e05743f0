# The CN stand-in's side of the board mailbox (cnsim --board-link), added to
# cnsim once its target exists (it is defined in another file here).
function(nx_board_add_cnsim_source)
  if(TARGET cnsim)
    target_sources(cnsim PRIVATE ${CMAKE_SOURCE_DIR}/tools/cnsim_board.cpp ${CMAKE_SOURCE_DIR}/tools/cnsim_peerlink.cpp)
  endif()
endfunction()
cmake_language(DEFER CALL nx_board_add_cnsim_source)
