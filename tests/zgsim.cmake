# The simulation host: its cycle script, and end-to-end runs of zgsim on the
# demo machine (separate processes; zgsim must be built).
find_package(JPEG REQUIRED)
nx_add_test(Zgsim_script_test LABEL engine-cycle
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Zgsim_script_test.cpp
  LIBS zgsim_script)
nx_add_test(Zgsim_e2e_test LABEL engine-cycle TIMEOUT 1800
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Zgsim_e2e_test.cpp
  LIBS zemokitgeom nxplatform JPEG::JPEG)
target_compile_definitions(Zgsim_e2e_test PRIVATE ZGSIM_DEMO_MACHINE="${CMAKE_SOURCE_DIR}/demo/mill3")
add_dependencies(Zgsim_e2e_test zgsim)
