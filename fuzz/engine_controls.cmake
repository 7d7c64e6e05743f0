# Fuzz target of the operator-panel lines the host hands to the engine.
nx_add_fuzz(EngineCtl_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/EngineCtl_fuzz.cpp LIBS zemoview zemorender)
