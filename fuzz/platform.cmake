# Fuzz target of the platform layer's settings parser.
nx_add_fuzz(Platform_ini_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Platform_ini_fuzz.cpp LIBS nxplatform)
# Fuzz target of the control-line cutting of the stand-ins' control sockets.
nx_add_fuzz(Platform_control_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Platform_control_fuzz.cpp LIBS nxplatform)
