# The split check in proportion to the change (the kept part count against
# a full labelling over random cut sequences, the labelling against a plain
# flood fill) and the failed cut pass, reported by the kit and logged by the
# cycle, which goes on.
nx_add_test(EnginePaceSplit_test LABEL engine-pace TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnginePaceSplit_test.cpp
  LIBS zemoview zemorender)
target_include_directories(EnginePaceSplit_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
