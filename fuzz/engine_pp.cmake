# Fuzz target of the part-program database file (tools, heads, variables,
# devices, workpiece steps).
nx_add_fuzz(EnginePart_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnginePart_fuzz.cpp LIBS zemoview zemorender)
