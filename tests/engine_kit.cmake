# Kit stand-in core and the engine's kit start-up and common functions.
nx_add_test(EngineKit_test LABEL engine-kit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/EngineStartup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EngineCommon_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KitDiag_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KitObjects_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/KitThreads_test.cpp
  LIBS zemogph_core)
add_dependencies(EngineKit_test zgprobe)
