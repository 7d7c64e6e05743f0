# Machine model building and node objects from configuration keys: colour
# lines, materials, solids and their collision keys, cleaning, dummies, axes,
# after-load placement, library offsets, the node builders and teardown.
nx_add_test(EngineModel_test LABEL engine-model
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ModelBuild_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ModelNodes_test.cpp
  LIBS zemoview zemorender)
target_include_directories(EngineModel_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
