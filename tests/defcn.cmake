# Definition database: reader, compiler, queries (label defcn).
nx_add_test(Defcn_test LABEL defcn TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Defcn_reader_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Defcn_compile_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/Defcn_query_test.cpp
  LIBS nxcom_obj nxcom_internal)
target_compile_definitions(Defcn_test PRIVATE NX_DEFCN_DATA="${CMAKE_CURRENT_LIST_DIR}/data/defcn")
add_dependencies(Defcn_test nxdefcn)
target_compile_definitions(Defcn_test PRIVATE NX_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
