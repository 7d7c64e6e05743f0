# Fuzz target of the parallel link's receivers: the PC's frame receiver fed
# random line bytes (checked against a reference decoder) and random status
# reads, and the CN's unframer fed random bytes from the PC.
nx_add_fuzz(Lpt_rx_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Lpt_rx_fuzz.cpp LIBS nxhardware)
target_include_directories(Lpt_rx_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(Lpt_rx_fuzz PRIVATE ${NX_WARNINGS})
