# Fuzz target of the refresh code generator: random run lists generated on
# both backends and run against a plain reference copier.
nx_add_fuzz(Gencode_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Gencode_fuzz.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Gencode_fuzz PRIVATE ${NX_WARNINGS})
