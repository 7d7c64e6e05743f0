# Stock model of the simulation kit stand-in: the brick-sparse distance field
# that the tools cut every cycle, its parts, clash, surface and stored form.
# Pure C++, no OpenGL; built on the geometry core.
add_library(zemokitstock STATIC
  ${CMAKE_CURRENT_LIST_DIR}/kit/stock/KitStockField.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/stock/KitStockMake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/stock/KitStockCut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/stock/KitStockMesh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/stock/KitStockParts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/stock/KitStockLabel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/stock/KitStockStore.cpp
)
set_target_properties(zemokitstock PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemokitstock PUBLIC ${CMAKE_CURRENT_LIST_DIR}/kit/stock)
target_link_libraries(zemokitstock PUBLIC zemokitgeom)
target_compile_options(zemokitstock PRIVATE ${NX_WARNINGS})
