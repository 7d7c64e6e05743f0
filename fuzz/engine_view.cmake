# Fuzz targets of the stock file readers (STL and ".mw" stock input).
nx_add_fuzz(View_stl_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/View_stl_fuzz.cpp LIBS zemokit)
nx_add_fuzz(View_mw_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/View_mw_fuzz.cpp LIBS zemokit)
