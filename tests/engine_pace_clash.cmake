# Clashes at the machine's pace: the accuracy of tool clashes against the
# true tool shape, a stock resting on its table by collision group, sizes no
# machine has.
nx_add_test(EnginePaceClash_test LABEL engine-pace TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnginePaceClash_test.cpp
  LIBS zemoview zemorender)
target_include_directories(EnginePaceClash_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
