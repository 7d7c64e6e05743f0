# Fuzz target of boardsim's operator-panel control lines and the key matrix,
# converter and memory-key model they leave.
nx_add_fuzz(Keys_control_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Keys_control_fuzz.cpp LIBS boardsim_ring)
target_compile_options(Keys_control_fuzz PRIVATE ${NX_WARNINGS})
