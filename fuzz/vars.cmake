# Register and resource names: the descriptor-by-name parser over a fixed database.
nx_add_fuzz(Vars_regname_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Vars_regname_fuzz.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Vars_regname_fuzz PRIVATE ${NX_WARNINGS})
