# Fuzz target of the colour lines the host hands to the engine.
nx_add_fuzz(Model_colour_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Model_colour_fuzz.cpp LIBS zemoview zemorender)
