# The operator-panel keys, the keyboard driver, fast inputs and the user ISR
# library (label keys).
nx_add_test(KeysBoard_test LABEL keys TIMEOUT 60
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeysBoard_test.cpp
  LIBS boardsim_ring nxhardware)
target_include_directories(KeysBoard_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})
