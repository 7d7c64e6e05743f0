# Machine configuration: the text layer (decoding, invariant numbers), the
# PLC memory access (ZemoMem, in-memory implementation) and the machine tree
# with its node configuration, axes, materials and bounds.
add_library(zemocfgtext STATIC ${CMAKE_CURRENT_LIST_DIR}/CfgText.cpp)
set_target_properties(zemocfgtext PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemocfgtext PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/Platform)
target_compile_features(zemocfgtext PUBLIC cxx_std_20)
target_compile_options(zemocfgtext PRIVATE ${NX_WARNINGS})

add_library(zemomem STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ZemoMem/MemManager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZemoMem/MemoryRange.cpp
)
set_target_properties(zemomem PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemomem PUBLIC ${CMAKE_CURRENT_LIST_DIR}/ZemoMem ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zemomem PUBLIC zemocfgtext)
target_compile_options(zemomem PRIVATE ${NX_WARNINGS})

# zemogph_core (the kit and the common functions) is defined in zemo.cmake;
# target names resolve when the build is generated, so the order of the
# files does not matter.
add_library(zemocfg STATIC
  ${CMAKE_CURRENT_LIST_DIR}/MachineConfiguration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MCHTree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MCHTreeNode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MCHAxis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NodeMaterial.cpp
)
set_target_properties(zemocfg PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemocfg PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zemocfg PUBLIC zemomem zemogph_core nxplatform)
target_compile_options(zemocfg PRIVATE ${NX_WARNINGS})
