# Fuzz target of boardsim's ring control lines and the ring register model.
nx_add_fuzz(IoRing_control_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/IoRing_control_fuzz.cpp LIBS boardsim_ring)
target_compile_options(IoRing_control_fuzz PRIVATE ${NX_WARNINGS})
