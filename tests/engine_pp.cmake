# Part-program places of the engine: tool places and their database, shape
# profiles, workpieces, devices, head placement, the database reader; and
# end to end, the host's tool change with a database tool.
nx_add_test(EnginePart_test LABEL engine-controls TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnginePart_test.cpp
  LIBS zemoview zemorender)
target_include_directories(EnginePart_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
nx_add_test(EnginePart_e2e_test LABEL engine-controls TIMEOUT 1800
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnginePart_e2e_test.cpp
  LIBS zemokitgeom nxplatform)
target_compile_definitions(EnginePart_e2e_test PRIVATE PART_DEMO_MACHINE="${CMAKE_SOURCE_DIR}/demo/mill3")
add_dependencies(EnginePart_e2e_test zgsim)
