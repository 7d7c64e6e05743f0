# The simulation kit stand-in (static, links the geometry core) and the
# engine library ZemoGph (shared, in bin/) with the engine's own modules.
add_library(zemokit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/kit/KitSystem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/KitDiag.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/KitTransform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/KitMaterial.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/KitPrimitive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/KitSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kit/KitCut.cpp
)
set_target_properties(zemokit PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemokit PUBLIC ${CMAKE_CURRENT_LIST_DIR}/kit ${CMAKE_SOURCE_DIR}/Platform)
target_link_libraries(zemokit PUBLIC zemokitgeom zemokitstock Threads::Threads)
target_compile_options(zemokit PRIVATE ${NX_WARNINGS})

# The engine's own modules, as a static library the tests link, and the shared
# library the host loads.
add_library(zemogph_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/LiInitialise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CommonFunctions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SessionPrimData.cpp
)
set_target_properties(zemogph_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemogph_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zemogph_core PUBLIC zemokit)
target_compile_options(zemogph_core PRIVATE ${NX_WARNINGS})

add_library(ZemoGph SHARED ${CMAKE_CURRENT_LIST_DIR}/ZemoGph.cpp)
target_link_libraries(ZemoGph PRIVATE -Wl,--whole-archive zemogph_core -Wl,--no-whole-archive)
target_link_libraries(ZemoGph PRIVATE zemokit)
target_compile_options(ZemoGph PRIVATE ${NX_WARNINGS})
