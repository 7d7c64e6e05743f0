# Fuzz target of the platform layer's settings parser.
nx_add_fuzz(Platform_ini_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Platform_ini_fuzz.cpp LIBS nxplatform)
