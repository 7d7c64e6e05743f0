# Machine configuration: text layer, PLC memory access, configuration
# fields, the machine tree and the configuration keys applied through the kit.
nx_add_test(EngineCfg_test LABEL engine-cfg
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/CfgText_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CfgConfig_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CfgTree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CfgMem_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CfgKit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CfgTool_test.cpp
  LIBS zemocfg nxplatform)
target_compile_definitions(EngineCfg_test PRIVATE CFG_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data/cfg")
add_dependencies(EngineCfg_test zgcfg)
