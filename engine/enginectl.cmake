# Operator controls of the engine: panel buttons, menu entries and click
# objects. Their classes go into the engine library beside the MWEngine
# members that use them (MWEngineCtl*.cpp, picked up with the engine's own
# sources). The engine library is defined in a file read after this one, so
# the sources are added once every target exists.
cmake_language(DEFER CALL target_sources zemoview PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CommandButton.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ClickObject.cpp)
