# Operator controls of the engine: panel lines, listing, execute, mouse
# presses, show/hide menu entries, hiding of runtime objects, click objects
# picked through the view.
nx_add_test(EngineCtl_test LABEL engine-controls TIMEOUT 120
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/EngineCtlPanel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EngineCtlMenu_test.cpp
  LIBS zemoview zemorender)
target_include_directories(EngineCtl_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
