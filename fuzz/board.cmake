# Fuzz target of boardsim's mailbox and FPGA control lines and the board
# protocol over the mailbox they leave.
nx_add_fuzz(Board_control_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Board_control_fuzz.cpp LIBS boardsim_ring)
target_compile_options(Board_control_fuzz PRIVATE ${NX_WARNINGS})
