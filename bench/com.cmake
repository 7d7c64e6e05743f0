# Shared area, lock, pool and ports: speed against futex references.
nx_add_bench(Com_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Com_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Com_bench PRIVATE ${NX_WARNINGS})
add_dependencies(Com_bench nxprobe)
