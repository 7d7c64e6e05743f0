# PLC refresh code generator (label plcrfsh): both backends, the x86-64 forms,
# chunks, pages, sizes, W^X, the random-run property test; the disassembler
# check links zydis when it is installed (tests only, never the library).
nx_add_test(Gencode_test LABEL plcrfsh TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Gencode_test.cpp
  LIBS nxcom_obj nxcom_internal)

find_path(NX_ZYDIS_INCLUDE_DIR Zydis/Zydis.h)
find_library(NX_ZYDIS_LIBRARY Zydis)
nx_add_test(Gencode_disasm_test LABEL plcrfsh TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Gencode_disasm_test.cpp
  LIBS nxcom_obj nxcom_internal)
if(NX_ZYDIS_INCLUDE_DIR AND NX_ZYDIS_LIBRARY)
  target_include_directories(Gencode_disasm_test PRIVATE ${NX_ZYDIS_INCLUDE_DIR})
  target_link_libraries(Gencode_disasm_test PRIVATE ${NX_ZYDIS_LIBRARY})
  target_compile_definitions(Gencode_disasm_test PRIVATE NX_HAVE_ZYDIS=1)
endif()
