# Simulated objects of the engine: runtime objects, tools, stocks, id places,
# linked, visible and special-function objects, and the model-solid cache.
# Built on the kit and common functions (zemogph_core), the machine tree and
# PLC memory values (zemocfg) and the kit's stock model (zemokitstock).
add_library(zemoobj STATIC
  ${CMAKE_CURRENT_LIST_DIR}/RuntimeBaseObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RuntimeObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IdObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LinkedObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/VisibleObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SpecialFunctionObject.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Tool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Stock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StlBuffer.cpp
)
set_target_properties(zemoobj PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemoobj PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zemoobj PUBLIC zemogph_core zemocfg zemomem zemokitstock)
target_compile_options(zemoobj PRIVATE ${NX_WARNINGS})
