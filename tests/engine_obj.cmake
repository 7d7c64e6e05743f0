# Simulated objects: records, runtime, id, linked, visible and special-function
# objects, tools, stocks and the model-solid cache.
nx_add_test(EngineObj_test LABEL engine-objects
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ObjRecord_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ObjRuntime_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ObjTool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ObjStock_test.cpp
  LIBS zemoobj nxtestsupport)
