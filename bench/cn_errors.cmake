# CryptBuffer throughput against a plain XOR loop, in the same run.
nx_add_bench(Crypt_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Crypt_bench.cpp
  ${CMAKE_SOURCE_DIR}/Com/Src/cn/Crypt.cpp)
target_include_directories(Crypt_bench PRIVATE ${CMAKE_SOURCE_DIR}/Com/Include ${CMAKE_SOURCE_DIR}/Com/Src/cn
  ${CMAKE_SOURCE_DIR}/Platform)
target_compile_options(Crypt_bench PRIVATE ${NX_WARNINGS})
