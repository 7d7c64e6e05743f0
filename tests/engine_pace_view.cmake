# Pictures after cutting: frames after cuts against a full rebuild of the
# stock, re-cut bricks, uploads of idle frames and small cuts; once per OpenGL.
foreach(gl egl osmesa)
  nx_add_test(EnginePaceView_${gl}_test LABEL engine-pace TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnginePaceView_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ViewGl_${gl}.cpp
    LIBS zemoview zemorender)
  target_include_directories(EnginePaceView_${gl}_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
endforeach()
