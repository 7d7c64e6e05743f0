# The simulation host's cycle script parser.
nx_add_fuzz(Zgsim_script_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Zgsim_script_fuzz.cpp LIBS zgsim_script)
