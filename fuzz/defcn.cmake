# Definition database fuzz targets: reader and compiler on arbitrary files, the
# compiler fed by a grammar-aware generator, the queries on arbitrary strings.
foreach(t Defcn_reader_fuzz Defcn_compile_fuzz Defcn_query_fuzz)
  nx_add_fuzz(${t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS nxcom_obj nxcom_internal)
  target_compile_options(${t} PRIVATE ${NX_WARNINGS})
endforeach()
