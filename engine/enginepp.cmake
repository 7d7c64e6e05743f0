# Part-program integration: the part-program manager (ZemoTrv: interface,
# in-memory implementation and its database file reader), the kit's profile
# transform and extruded solids, and the engine's part-program places
# (MWEnginePart*.cpp, picked up with the engine's own sources).
add_library(zemotrv STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ZemoTrv/TarvoDatabase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZemoTrv/TarvoManager.cpp
)
set_target_properties(zemotrv PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemotrv PUBLIC ${CMAKE_CURRENT_LIST_DIR}/ZemoTrv)
target_link_libraries(zemotrv PUBLIC zemocfgtext)
target_compile_options(zemotrv PRIVATE ${NX_WARNINGS})

# The kit and the engine library are defined in files read after this one.
cmake_language(DEFER CALL target_sources zemokit PRIVATE ${CMAKE_CURRENT_LIST_DIR}/kit/KitProfileSolid.cpp)
cmake_language(DEFER CALL target_link_libraries zemoview PUBLIC zemotrv)
cmake_language(DEFER CALL target_link_libraries ZemoGph PRIVATE -Wl,--whole-archive zemotrv -Wl,--no-whole-archive)
