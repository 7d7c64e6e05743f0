# Fuzz target of the stock's stored field (outside input: stock files).
nx_add_fuzz(KitStockField_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitStockField_fuzz.cpp LIBS zemokitstock)
