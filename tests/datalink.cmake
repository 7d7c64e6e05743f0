# The data link (label datalink): frames and CRC, the engine over an in-memory
# lossy pipe, the soak, diagnostics, the library binding, and the CRC checked
# against an independent implementation (Python's binascii.crc_hqx).
nx_add_test(DataLink_test LABEL datalink TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataLink_frame_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DataLink_engine_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DataLink_soak_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DataLink_diag_test.cpp
  LIBS nxcom_obj nxcom_internal)

add_executable(DataLink_crc_tool ${CMAKE_CURRENT_LIST_DIR}/DataLink_crc_tool.cpp)
target_compile_options(DataLink_crc_tool PRIVATE ${NX_WARNINGS})
target_link_libraries(DataLink_crc_tool PRIVATE nxcom_obj nxcom_internal)
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME DataLink_crc_check
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/DataLink_crc_check.py $<TARGET_FILE:DataLink_crc_tool>)
  set_tests_properties(DataLink_crc_check PROPERTIES LABELS datalink TIMEOUT 60)
endif()
add_dependencies(DataLink_test DataLink_crc_tool)
