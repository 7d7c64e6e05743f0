# Moving cycle at the machine's pace on the demo mill (demo stock and a
# 200 x 100 x 40 one, each setting beside the cut alone and the target), and
# a long run's last/first ratio.
nx_add_bench(SimPace_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/SimPace_bench.cpp LIBS zemoview zemorender)
target_compile_options(SimPace_bench PRIVATE ${NX_WARNINGS})
target_compile_definitions(SimPace_bench PRIVATE PACE_DEMO_MACHINE="${CMAKE_SOURCE_DIR}/demo/mill3")
