# A CN service round trip over UDP against the raw UDP ping-pong and a plain
# channel echo, in the same run.
nx_add_bench(Kras_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Kras_bench.cpp LIBS nxcom_obj nxcom_internal)
target_compile_options(Kras_bench PRIVATE ${NX_WARNINGS})
add_dependencies(Kras_bench cnsim udprelay ZoVarozu)
