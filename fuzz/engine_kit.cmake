# Fuzz target of the kit stand-in's diagnostic-messages reader.
nx_add_fuzz(KitDiag_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitDiag_fuzz.cpp LIBS zemokit)
