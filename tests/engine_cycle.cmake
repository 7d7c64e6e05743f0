# The simulation cycle: memory image, axes, idle count, cut, stock split,
# rapid contacts, clash by collision groups, screenshots, stock files.
nx_add_test(EngineCycle_test LABEL engine-cycle TIMEOUT 300
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SimCycle_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SimSplit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SimClash_test.cpp
  LIBS zemoview zemorender)
target_include_directories(EngineCycle_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
