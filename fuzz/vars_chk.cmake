# Checksum files: the file decoder and the range table check, with the load
# and a save of what was loaded. The codec alone, over the platform layer.
nx_add_fuzz(VarsChk_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/VarsChk_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/Com/Src/cn/Shrdchk_file.cpp LIBS nxplatform Threads::Threads)
target_include_directories(VarsChk_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/Com/Include ${CMAKE_SOURCE_DIR}/Com/Src/cn ${CMAKE_SOURCE_DIR}/Com/Src/area
  ${CMAKE_SOURCE_DIR}/Platform)
target_compile_options(VarsChk_fuzz PRIVATE ${NX_WARNINGS})
