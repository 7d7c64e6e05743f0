# Remote memory protocol fuzz target: the server core and the reply check.
nx_add_fuzz(RemMem_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemMem_fuzz.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(RemMem_fuzz PRIVATE ${NX_WARNINGS})
# The service-8 reply and the fetch of the CN's definition text.
nx_add_fuzz(RemMem_defcn_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/RemMem_defcn_fuzz.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(RemMem_defcn_fuzz PRIVATE ${NX_WARNINGS})
