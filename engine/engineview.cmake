# The drawing side: the OpenGL renderer (engine/render, the only place with GL
# calls), the kit's drawable, view, picking and image calls (zemokitview), and
# the engine class MWEngine with its view, camera, stock files and screenshots
# (zemoview). All three go into the ZemoGph shared library as well.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NX_EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(NX_OSMESA REQUIRED IMPORTED_TARGET osmesa)
find_package(JPEG REQUIRED)

add_library(zemorender STATIC
  ${CMAKE_CURRENT_LIST_DIR}/render/GlContext.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render/GlRenderer.cpp
)
set_target_properties(zemorender PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemorender PUBLIC ${CMAKE_CURRENT_LIST_DIR}/render)
target_link_libraries(zemorender PUBLIC zemokitgeom PRIVATE PkgConfig::NX_EGL PkgConfig::NX_OSMESA)
target_compile_options(zemorender PRIVATE ${NX_WARNINGS})

add_library(zemokitview STATIC ${CMAKE_CURRENT_LIST_DIR}/kit/KitView.cpp ${CMAKE_CURRENT_LIST_DIR}/kit/KitDisplay.cpp)
set_target_properties(zemokitview PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemokitview PUBLIC ${CMAKE_CURRENT_LIST_DIR}/kit)
target_link_libraries(zemokitview PUBLIC zemokit PRIVATE zemorender JPEG::JPEG)
target_compile_options(zemokitview PRIVATE ${NX_WARNINGS})

file(GLOB zemoview_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/MWEngine*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StockFiles*.cpp)
add_library(zemoview STATIC ${zemoview_sources})
set_target_properties(zemoview PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(zemoview PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zemoview PUBLIC zemoobj zemokitview)
target_compile_options(zemoview PRIVATE ${NX_WARNINGS})

# ZemoGph is defined in zemo.cmake, which is read after this file: the whole
# engine is linked into it once every target exists.
cmake_language(DEFER CALL target_link_libraries ZemoGph PRIVATE
  -Wl,--whole-archive zemoview zemoobj zemocfg zemomem zemocfgtext zemokitview zemorender -Wl,--no-whole-archive
  zemoobj zemocfg zemomem zemocfgtext zemokitview zemorender zemokit)
