# Idle cycle of the demo mill after its pocket against a bare draw of the
# same triangles.
nx_add_bench(ViewIdle_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ViewIdle_bench.cpp LIBS zgsim_machine zemoview zemorender)
target_compile_options(ViewIdle_bench PRIVATE ${NX_WARNINGS})
target_compile_definitions(ViewIdle_bench PRIVATE ZGSIM_DEMO_MACHINE="${CMAKE_SOURCE_DIR}/demo/mill3")
