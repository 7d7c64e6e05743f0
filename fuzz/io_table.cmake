# The I/O redirection table reader: any bytes as a table file.
nx_add_fuzz(IoTable_reader_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/IoTable_reader_fuzz.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(IoTable_reader_fuzz PRIVATE ${NX_WARNINGS})
