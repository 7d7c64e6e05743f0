# The I/O redirection table (label io): the reader as a pure function, the
# table check and queries in a started library, the table-check tool and the
# CN's table services.
nx_add_test(IoTable_test LABEL io
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/IoTable_reader_test.cpp ${CMAKE_CURRENT_LIST_DIR}/IoTable_check_test.cpp
  LIBS nxcom_obj)
add_dependencies(IoTable_test nxiotab)
