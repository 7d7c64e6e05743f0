# Stock model of the simulation kit: cut, colour, contact, parts, clash,
# surface and stored form.
nx_add_test(KitStock_test LABEL engine-stock TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitStockCut_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/KitStockParts_test.cpp
  LIBS zemokitstock)

# The kit calls of the cut path over the stock model (the kit started and
# ended per test, nothing left behind).
nx_add_test(KitCut_test LABEL engine-stock TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitCut_test.cpp
  LIBS zemogph_core zemokitstock)

# The stock's export surface written as STL reads back as the same closed solid.
nx_add_test(KitStockStl_test LABEL engine-stock TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KitStockStl_test.cpp
  LIBS zemokitstock)
