# Serial line stand-ins:
#   modemsim   a modem on a pseudo-terminal: the AT dialogue, then a relay to
#              the far line (the CN stand-in's pseudo-terminal)
#   cnsim      gains its pseudo-terminal transport (cnsim --pty-link PATH); the
#              target is made in startup.cmake, so the source is added once
#              every area file has been read.
add_executable(modemsim ${CMAKE_CURRENT_LIST_DIR}/modemsim.cpp)
target_compile_options(modemsim PRIVATE ${NX_WARNINGS})
target_link_libraries(modemsim PRIVATE nxplatform Threads::Threads)

function(nx_serial_add_cnsim_source)
  if(TARGET cnsim)
    target_sources(cnsim PRIVATE ${CMAKE_SOURCE_DIR}/tools/cnsim_serial.cpp)
  endif()
endfunction()
cmake_language(DEFER CALL nx_serial_add_cnsim_source)
