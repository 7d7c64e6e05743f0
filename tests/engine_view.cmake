# The engine's view side, run once per OpenGL: EGL surfaceless, OSMesa, and
# none (the tests that need pixels skip there; the rest must pass).
find_package(JPEG REQUIRED)
add_library(ViewTestObjs OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/ViewCamera_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ViewPick_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ViewRender_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ViewStock_test.cpp)
target_link_libraries(ViewTestObjs PRIVATE zemoview zemorender nxtestsupport GTest::gtest JPEG::JPEG)
target_compile_definitions(ViewTestObjs PRIVATE VIEW_TEST_DATA="${CMAKE_CURRENT_LIST_DIR}/data/view")
target_compile_options(ViewTestObjs PRIVATE ${NX_WARNINGS})
foreach(gl egl osmesa none)
  nx_add_test(EngineView_${gl}_test LABEL engine-view
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ViewGl_${gl}.cpp $<TARGET_OBJECTS:ViewTestObjs>
    LIBS zemoview zemorender JPEG::JPEG)
endforeach()
