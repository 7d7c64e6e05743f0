# Error texts, the system-error ring, the user-interface paths, the byte
# scrambler and the nxerr tool (label cn-services).

# The scrambler is a module of its own (no shared area, no lock of the
# library): its test builds it alone.
nx_add_test(Crypt_test LABEL cn-services
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Crypt_test.cpp ${CMAKE_SOURCE_DIR}/Com/Src/Crypt.cpp)
target_include_directories(Crypt_test PRIVATE ${CMAKE_SOURCE_DIR}/Com/Include ${CMAKE_SOURCE_DIR}/Com/Src
  ${CMAKE_SOURCE_DIR}/Platform)
